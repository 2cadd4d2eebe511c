# libFuzzer targets (clang only): the booted board against any CAN traffic,
# any byte stream on the monitor's line, the scenario parser and the candump
# log reader. Each checks the board's invariants, not only that nothing
# crashes.
#   cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DBRENLO_FUZZ=ON
#   ninja -C build/fuzz fuzz_can fuzz_serial fuzz_scenario fuzz_candump
if(NOT BRENLO_FUZZ)
  return()
endif()
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "BRENLO_FUZZ needs clang++ (libFuzzer)")
endif()

# Clang warns of things GCC does not; in this tree they are not errors of
# code that the GCC builds already hold to -Werror.
if(TARGET brenlo_tool_lib)
  target_compile_options(brenlo_tool_lib PRIVATE -Wno-error=unused-private-field)
endif()
target_compile_options(brenlo_session PRIVATE -Wno-error=unused-private-field)

# Coverage is wanted of the firmware, the board layer and the tool; the
# kernel's and the models' hot loops would only slow every run down.
foreach(t brenlo_sim_models brenlo_test_support)
  get_target_property(opts ${t} COMPILE_OPTIONS)
  list(REMOVE_ITEM opts -fsanitize=fuzzer-no-link)
  set_target_properties(${t} PROPERTIES COMPILE_OPTIONS "${opts}")
endforeach()

# Comparison tracing is worth it where input bytes are compared (command
# handling, the serial blocks, the parser), not in the loops that run every
# tick and every pass.
foreach(f main.cpp stm32f4xx_it.cpp tim.cpp can.cpp)
  set_property(SOURCE ${BRENLO_ROOT}/Core/Src/${f} TARGET_DIRECTORY brenlo_fw_objs APPEND PROPERTY COMPILE_OPTIONS
                                                                                           -fno-sanitize-coverage=trace-cmp)
endforeach()
target_compile_options(brenlo_layer_objs PRIVATE -fno-sanitize-coverage=trace-cmp)
# Every register access is an indirect call into the model that owns the
# address; which model a site reaches never changes, so tracing those calls
# adds no feedback and costs a hook on each of the millions of accesses.
target_compile_options(brenlo_fw_objs PRIVATE -fno-sanitize-coverage=indirect-calls)
target_compile_options(brenlo_layer_objs PRIVATE -fno-sanitize-coverage=indirect-calls)

file(GLOB BRENLO_FUZZERS CONFIGURE_DEPENDS ${BRENLO_ROOT}/fuzz/fuzz_*.cpp)
foreach(src ${BRENLO_FUZZERS})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE brenlo_test_support)
  if(TARGET brenlo_tool_lib)
    target_link_libraries(${name} PRIVATE brenlo_tool_lib)
  endif()
  target_compile_options(${name} PRIVATE -Wall -Wextra -Werror -funsigned-char)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  brenlo_board_program(${name})
endforeach()

# The campaigns' build (scripts/build-fuzz.sh fuzzer-pgo) links the models
# and the kernel with ThinLTO, which inlines across them as the GCC build's
# link-time optimisation does. The firmware and the layer stay ordinary
# objects: their data is gathered by a relocatable link.
option(BRENLO_FUZZ_LTO "ThinLTO of the simulator in the fuzz targets" OFF)
if(BRENLO_FUZZ_LTO)
  target_compile_options(brenlo_sim_models PRIVATE -flto=thin)
  target_compile_options(brenlo_test_support PRIVATE -flto=thin)
  foreach(src ${BRENLO_FUZZERS})
    get_filename_component(name ${src} NAME_WE)
    target_link_options(${name} PRIVATE -flto=thin -fuse-ld=lld)
  endforeach()
endif()
