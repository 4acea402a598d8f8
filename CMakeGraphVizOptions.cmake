# cmake --graphviz: the layers of the library, and the libraries above it
# that use it through its public headers (ulmara_static), only
# (scripts/layer-graph.sh); the tools' and the tests' own libraries are left out.
set(GRAPHVIZ_GRAPH_NAME "ulmara_layers")
set(GRAPHVIZ_EXECUTABLES FALSE)
set(GRAPHVIZ_MODULE_LIBS FALSE)
set(GRAPHVIZ_INTERFACE_LIBS FALSE)
set(GRAPHVIZ_EXTERNAL_LIBS FALSE)
set(GRAPHVIZ_GENERATE_PER_TARGET FALSE)
set(GRAPHVIZ_GENERATE_DEPENDERS FALSE)
set(GRAPHVIZ_IGNORE_TARGETS "^ulmara$;^ulmara_sim_lib$;^ulmara_cli$;^ulmara_cli_host$;^ulmara_mqtt$;^ulmara_view$;^ulmara_test_launcher$;^ulmara_test_support$;^ulmara_bridge_fixtures$;^ulmara_browser$;^bench_;^example_;_test$;_fuzzer$")
