# The documents name no file or folder the tree does not hold.
add_test(NAME docs_name_existing_paths
         COMMAND /usr/bin/python3 ${BRENLO_ROOT}/tests/scripts/doc_paths.py --root ${BRENLO_ROOT})
set_tests_properties(docs_name_existing_paths PROPERTIES LABELS "no-sanitize")
