# Models and the outside world include each other's headers nowhere: they
# meet through Sim/ports.
add_test(NAME sim_model_world_includes
         COMMAND /usr/bin/python3 ${BRENLO_ROOT}/tests/scripts/sim_includes.py --root ${BRENLO_ROOT})
set_tests_properties(sim_model_world_includes PROPERTIES LABELS "no-sanitize")
