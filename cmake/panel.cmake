# The live board panel of `brenlo-sim serve/run --panel`: a server on
# libwebsockets and the page's files, copied into the build with the CAN
# database the page decodes frames with. Without libwebsockets the tool
# says the panel is not built in.
if(NOT TARGET brenlo-sim)
  return()
endif()
pkg_check_modules(BRENLO_LWS QUIET IMPORTED_TARGET libwebsockets)
if(NOT BRENLO_LWS_FOUND)
  message(STATUS "libwebsockets not found: brenlo-sim is built without --panel (scripts/setup.sh installs it)")
  return()
endif()

set(BRENLO_PANEL_DIR ${BRENLO_ROOT}/Tools/brenlo-sim/panel)
set(BRENLO_PANEL_WEB ${CMAKE_BINARY_DIR}/panel-web)
file(GLOB BRENLO_PANEL_PAGE CONFIGURE_DEPENDS ${BRENLO_PANEL_DIR}/web/*)
set(BRENLO_PANEL_COPIES)
foreach(src ${BRENLO_PANEL_PAGE} ${BRENLO_ROOT}/docs/brenlo.dbc)
  get_filename_component(n ${src} NAME)
  add_custom_command(OUTPUT ${BRENLO_PANEL_WEB}/${n} COMMAND ${CMAKE_COMMAND} -E copy ${src} ${BRENLO_PANEL_WEB}/${n}
                     DEPENDS ${src} VERBATIM)
  list(APPEND BRENLO_PANEL_COPIES ${BRENLO_PANEL_WEB}/${n})
endforeach()
add_custom_target(brenlo_panel_web ALL DEPENDS ${BRENLO_PANEL_COPIES})

add_library(brenlo_panel OBJECT ${BRENLO_PANEL_DIR}/server.cpp ${BRENLO_PANEL_DIR}/panel_board.cpp)
target_link_libraries(brenlo_panel PUBLIC brenlo_tool_lib PkgConfig::BRENLO_LWS)
target_include_directories(brenlo_panel PUBLIC ${BRENLO_PANEL_DIR})
target_compile_definitions(brenlo_panel PRIVATE BRENLO_PANEL_WEB_DIR="${BRENLO_PANEL_WEB}")
target_compile_options(brenlo_panel PRIVATE -Wall -Wextra -Werror)
add_dependencies(brenlo_panel brenlo_panel_web)
target_sources(brenlo-sim PRIVATE $<TARGET_OBJECTS:brenlo_panel>)
target_link_libraries(brenlo-sim PRIVATE PkgConfig::BRENLO_LWS)

if(TARGET GTest::gtest)
  add_executable(test_panel ${BRENLO_ROOT}/tests/panel/test_panel.cpp $<TARGET_OBJECTS:brenlo_panel>)
  target_link_libraries(test_panel PRIVATE brenlo_test_support brenlo_tool_lib GTest::gtest_main PkgConfig::BRENLO_LWS)
  target_include_directories(test_panel PRIVATE ${BRENLO_PANEL_DIR})
  target_compile_options(test_panel PRIVATE -Wall -Wextra -Werror)
  target_compile_definitions(test_panel PRIVATE BRENLO_PANEL_WEB_DIR="${BRENLO_PANEL_WEB}")
  add_dependencies(test_panel brenlo_panel_web)
  brenlo_board_program(test_panel)
  gtest_discover_tests(test_panel DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endif()

# The page in a real headless browser; skipped when chromium is absent.
if(NOT BRENLO_SANITIZE)
  add_test(NAME panel_browser
           COMMAND /usr/bin/python3 ${BRENLO_ROOT}/tests/panel/test_panel_browser.py $<TARGET_FILE:brenlo-sim>
                   ${BRENLO_ROOT})
  set_tests_properties(panel_browser PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
endif()
