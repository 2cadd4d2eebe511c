# Scripted checks of brenlo-sim: a main controller on python-can's slcan
# interface over the tool's pseudo-terminal, an independent DBC parser on
# the tool's candump log, several socketcand clients over loopback TCP, and
# CAN sockets where the kernel has them.
if(TARGET brenlo-sim)
  set(BRENLO_TOOL_PY /usr/bin/python3)  # Debian's, with python3-can
  add_test(NAME tool_slcan_controller
           COMMAND ${BRENLO_TOOL_PY} ${BRENLO_ROOT}/tests/tool/slcan_controller.py --tool $<TARGET_FILE:brenlo-sim>)
  add_test(NAME tool_dbc_candump
           COMMAND ${BRENLO_TOOL_PY} ${BRENLO_ROOT}/tests/tool/dbc_candump.py --tool $<TARGET_FILE:brenlo-sim>
                   --dbc ${BRENLO_ROOT}/docs/brenlo.dbc)
  add_test(NAME tool_socketcand_clients
           COMMAND ${BRENLO_TOOL_PY} ${BRENLO_ROOT}/tests/tool/socketcand_clients.py --tool $<TARGET_FILE:brenlo-sim>)
  add_test(NAME tool_socketcan_live
           COMMAND ${BRENLO_TOOL_PY} ${BRENLO_ROOT}/tests/tool/socketcan_live.py --tool $<TARGET_FILE:brenlo-sim>)
  # What no client of a bridge can do to the tool: one case each.
  foreach(case socketcand-load socketcand-idle socketcand-order slcan-line)
    add_test(NAME tool_bridge_limits_${case}
             COMMAND ${BRENLO_TOOL_PY} ${BRENLO_ROOT}/tests/tool/bridge_limits.py --tool $<TARGET_FILE:brenlo-sim>
                     --case ${case})
    set_tests_properties(tool_bridge_limits_${case} PROPERTIES TIMEOUT 120)
  endforeach()
  set_tests_properties(tool_slcan_controller tool_dbc_candump tool_socketcan_live tool_socketcand_clients
                       PROPERTIES TIMEOUT 300)
  set_tests_properties(tool_socketcan_live PROPERTIES SKIP_RETURN_CODE 77)
  # The controller test paces by the wall clock: alone, so that a loaded
  # machine does not starve it.
  set_tests_properties(tool_slcan_controller tool_socketcand_clients tool_bridge_limits_socketcand-load
                       PROPERTIES RUN_SERIAL TRUE)
endif()
