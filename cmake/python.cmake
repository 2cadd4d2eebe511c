# The Python package `brenlo`: the simulated board in the interpreter's own
# process, stepped in virtual time (python/brenlo, python/binding). Built into
# ${CMAKE_BINARY_DIR}/python/brenlo, importable with PYTHONPATH set to
# ${CMAKE_BINARY_DIR}/python. Left out when pybind11 or Python's headers are
# missing (the main job installs neither), and in sanitizer and fuzzing
# builds, whose runtime the interpreter does not load.
if(BRENLO_SANITIZE OR BRENLO_FUZZ OR NOT TARGET brenlo_tool_lib)
  return()
endif()
# Debian's interpreter, the one python3-can and python3-pybind11 belong to.
set(BRENLO_PYTHON /usr/bin/python3 CACHE FILEPATH "Python interpreter of the brenlo package and its tests")
set(Python_EXECUTABLE ${BRENLO_PYTHON})
find_package(Python 3 COMPONENTS Interpreter Development.Module QUIET)
if(Python_FOUND)
  set(PYBIND11_FINDPYTHON ON)
  find_package(pybind11 CONFIG QUIET)
endif()
if(NOT Python_FOUND OR NOT pybind11_FOUND)
  message(STATUS "pybind11 or Python's headers not found: the Python package is not built (scripts/setup.sh installs them)")
  return()
endif()

# The module is a shared object: the firmware, the simulator and the session
# library (statements, writers) are compiled again, position-independent, with the flags of the
# programs' own objects (which stay position-dependent for speed).
function(brenlo_pic_copy target from)
  get_target_property(srcs ${from} SOURCES)
  add_library(${target} OBJECT ${srcs})
  foreach(prop COMPILE_OPTIONS COMPILE_DEFINITIONS INCLUDE_DIRECTORIES)
    get_target_property(v ${from} ${prop})
    if(v)
      set_property(TARGET ${target} PROPERTY ${prop} "${v}")
    endif()
  endforeach()
  get_target_property(libs ${from} LINK_LIBRARIES)
  if(libs)
    target_link_libraries(${target} PRIVATE ${libs})
  endif()
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  # Nothing but the module's entry is exported (exports.map): calls between
  # its own functions stay direct and inlinable, as in the programs.
  target_compile_options(${target} PRIVATE -fno-semantic-interposition)
endfunction()

# What brenlo_board_program links, in its position-independent copy: the
# firmware (and the board layer where it is built as the chip's own) with
# its data gathered for reset, the models, a board layer of the simulator's
# own where there is one.
set(BRENLO_PY_GATHERED)
foreach(pair fw_objs:firmware_py.o layer_objs:layer_py.o)
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 objs)
  list(GET pair 1 out)
  if(NOT TARGET brenlo_${objs})
    continue()
  endif()
  brenlo_pic_copy(brenlo_py_${objs} brenlo_${objs})
  set(out ${CMAKE_BINARY_DIR}/${out})
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_LINKER} -r -T ${BRENLO_ROOT}/cmake/firmware_sections.ld $<TARGET_OBJECTS:brenlo_py_${objs}> -o
            ${out}
    COMMAND ${CMAKE_COMMAND} -DOBJ=${out} -DOBJDUMP=${CMAKE_OBJDUMP} -P ${BRENLO_ROOT}/cmake/check_firmware_object.cmake
    DEPENDS brenlo_py_${objs} $<TARGET_OBJECTS:brenlo_py_${objs}> ${BRENLO_ROOT}/cmake/firmware_sections.ld
    COMMAND_EXPAND_LISTS VERBATIM
    COMMENT "Gathering data for reset (Python module): ${objs}")
  list(APPEND BRENLO_PY_GATHERED ${out})
endforeach()
add_custom_target(brenlo_py_fw_object DEPENDS ${BRENLO_PY_GATHERED})
set(BRENLO_PY_OBJECT_LIBS)
foreach(lib sim_models hal_sim session)
  if(TARGET brenlo_${lib})
    brenlo_pic_copy(brenlo_py_${lib} brenlo_${lib})
    list(APPEND BRENLO_PY_OBJECT_LIBS $<TARGET_OBJECTS:brenlo_py_${lib}>)
  endif()
endforeach()
target_include_directories(brenlo_py_session PRIVATE ${BRENLO_ROOT}/Sim/cpu/emulated)

set(BRENLO_PY_DIR ${CMAKE_BINARY_DIR}/python/brenlo)
# NO_EXTRAS: the module keeps its symbol table and debug information, which
# `watch` reads.
pybind11_add_module(brenlo_python MODULE NO_EXTRAS ${BRENLO_ROOT}/python/binding/board.cpp)
set_target_properties(brenlo_python PROPERTIES OUTPUT_NAME _board LIBRARY_OUTPUT_DIRECTORY ${BRENLO_PY_DIR})
target_include_directories(brenlo_python PRIVATE ${BRENLO_ROOT}/Sim/session)
target_compile_options(brenlo_python PRIVATE -Wall -Wextra -Werror)
target_sources(brenlo_python PRIVATE ${BRENLO_PY_GATHERED} ${BRENLO_PY_OBJECT_LIBS})
# The module runs the firmware built for the host; the emulated core is not
# in it (its library is not position-independent), and says so.
target_sources(brenlo_python PRIVATE ${BRENLO_ROOT}/Sim/cpu/emulated/absent/emulated_absent.cpp)
target_include_directories(brenlo_python PRIVATE ${BRENLO_ROOT}/Sim/cpu/emulated)
set_source_files_properties(${BRENLO_PY_GATHERED} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
add_dependencies(brenlo_python brenlo_py_fw_object)
if(BRENLO_WRAP_OPTIONS)
  target_link_options(brenlo_python PRIVATE ${BRENLO_WRAP_OPTIONS})
endif()
target_link_libraries(brenlo_python PRIVATE brenlo_sim PkgConfig::BRENLO_LIBDW)
# Only the module's entry is exported: the firmware's and the simulator's
# names bind inside the module and can never be taken by a same-named symbol
# of the interpreter or another extension.
target_link_options(brenlo_python PRIVATE -Wl,--version-script=${BRENLO_ROOT}/python/binding/exports.map)
set_property(TARGET brenlo_python APPEND PROPERTY LINK_DEPENDS ${BRENLO_ROOT}/python/binding/exports.map)

# The package's Python files and the CAN database beside the module.
file(GLOB BRENLO_PY_SOURCES CONFIGURE_DEPENDS ${BRENLO_ROOT}/python/brenlo/*.py)
set(BRENLO_PY_COPIES)
foreach(src ${BRENLO_PY_SOURCES} ${BRENLO_ROOT}/python/brenlo/py.typed ${BRENLO_ROOT}/python/brenlo/_board.pyi
            ${BRENLO_ROOT}/docs/brenlo.dbc)
  get_filename_component(name ${src} NAME)
  add_custom_command(OUTPUT ${BRENLO_PY_DIR}/${name} COMMAND ${CMAKE_COMMAND} -E copy ${src} ${BRENLO_PY_DIR}/${name}
                     DEPENDS ${src} VERBATIM)
  list(APPEND BRENLO_PY_COPIES ${BRENLO_PY_DIR}/${name})
endforeach()
# The package's metadata and entry points beside it, as an installed package
# has them: python-can finds the "brenlo" interface and pytest the plugin
# from the build tree too.
set(BRENLO_PY_DIST_INFO ${CMAKE_BINARY_DIR}/python/brenlo-dist-info.stamp)
add_custom_command(
  OUTPUT ${BRENLO_PY_DIST_INFO}
  COMMAND ${BRENLO_PYTHON} ${BRENLO_ROOT}/python/dist_info.py ${BRENLO_ROOT}/python/pyproject.toml ${CMAKE_BINARY_DIR}/python
  COMMAND ${CMAKE_COMMAND} -E touch ${BRENLO_PY_DIST_INFO}
  DEPENDS ${BRENLO_ROOT}/python/pyproject.toml ${BRENLO_ROOT}/python/dist_info.py
  VERBATIM)
add_custom_target(brenlo_python_files ALL DEPENDS ${BRENLO_PY_COPIES} ${BRENLO_PY_DIST_INFO})
add_dependencies(brenlo_python brenlo_python_files)

# The package's tests, on Debian's interpreter and pytest.
execute_process(COMMAND ${BRENLO_PYTHON} -c "import pytest, can, canmatrix" RESULT_VARIABLE BRENLO_PYTEST_MISSING
                OUTPUT_QUIET ERROR_QUIET)
if(BRENLO_PYTEST_MISSING)
  message(STATUS "pytest, python-can or canmatrix missing: the Python package's tests are not run")
  return()
endif()
add_test(NAME python_package
         COMMAND ${BRENLO_PYTHON} -m pytest -q -p no:cacheprovider -p brenlo.pytest_plugin
                 -W "ignore:SelectableGroups dict interface:DeprecationWarning" ${BRENLO_ROOT}/tests/python
                 ${BRENLO_ROOT}/python/examples --brenlo-sim $<TARGET_FILE:brenlo-sim>)
set_tests_properties(python_package PROPERTIES ENVIRONMENT "PYTHONPATH=${CMAKE_BINARY_DIR}/python;PYTHONDONTWRITEBYTECODE=1"
                                               TIMEOUT 600)
