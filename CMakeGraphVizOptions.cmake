# cmake --graphviz: the layers of the library only (scripts/layer-graph.sh).
set(GRAPHVIZ_GRAPH_NAME "ulmara_layers")
set(GRAPHVIZ_EXECUTABLES FALSE)
set(GRAPHVIZ_MODULE_LIBS FALSE)
set(GRAPHVIZ_INTERFACE_LIBS FALSE)
set(GRAPHVIZ_EXTERNAL_LIBS FALSE)
set(GRAPHVIZ_GENERATE_PER_TARGET FALSE)
set(GRAPHVIZ_GENERATE_DEPENDERS FALSE)
set(GRAPHVIZ_IGNORE_TARGETS "^ulmara$;^ulmara_static$;^ulmara_sim_lib$;^ulmara_cli$;^ulmara_test_launcher$;^ulmara_test_support$;^bench_;^example_;_test$;_fuzzer$")
