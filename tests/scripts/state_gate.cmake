# The state gate's hasher in two processes, each loaded at an address of its
# own: the same hashes, so that no host address reaches them.
if(TARGET bench_state_gate)
  add_test(NAME state_gate_two_processes
           COMMAND sh -c "a=$(\"$0\" --until 0.6) && b=$(\"$0\" --until 0.6) && [ -n \"$a\" ] && [ \"$a\" = \"$b\" ]"
                   $<TARGET_FILE:bench_state_gate>)
endif()
