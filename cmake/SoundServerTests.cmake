# The Windows audio tests under Wine need audio endpoints, which Wine has only
# while a sound server runs: a loopback-only PulseAudio started before the
# engine tests and stopped, by its process id, after them. Two groups of the
# engine's tests run as programs of their own: the endpoint-loss tests, which
# add and drop a sink of the server, as speakers or, through its monitor, as a
# microphone (Wine lists the endpoints once per process), and the tests that
# need no server at all.
set(sound_server_dir ${CMAKE_BINARY_DIR}/sound-server)
add_test(NAME sound_server_setup
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/sound-server.sh start ${sound_server_dir})
set_tests_properties(sound_server_setup PROPERTIES FIXTURES_SETUP sound_server TIMEOUT 60)
add_test(NAME sound_server_cleanup
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/sound-server.sh stop ${sound_server_dir})
set_tests_properties(sound_server_cleanup PROPERTIES FIXTURES_CLEANUP sound_server TIMEOUT 60)

set(wine_env "WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix;WINEDEBUG=-all;WINEDLLOVERRIDES=mscoree,mshtml=")
set(pulse_env "PULSE_SERVER=unix:${sound_server_dir}/runtime/pulse/native")

set_property(TEST engine_tests APPEND PROPERTY FIXTURES_REQUIRED sound_server)
set_property(TEST engine_tests APPEND PROPERTY RESOURCE_LOCK sound_server)
set_property(TEST engine_tests APPEND PROPERTY ENVIRONMENT
    ${pulse_env} GTEST_FILTER=-WasapiNoEndpoint.*:WasapiEndpointLoss.*:WasapiMicrophoneLoss.*)

add_test(NAME engine_tests_endpoint_loss COMMAND engine_tests)
set_tests_properties(engine_tests_endpoint_loss PROPERTIES TIMEOUT 300
    FIXTURES_REQUIRED "wine_prefix;sound_server" RESOURCE_LOCK sound_server
    ENVIRONMENT "${wine_env};${pulse_env};GTEST_FILTER=WasapiEndpointLoss.*")
add_test(NAME engine_tests_microphone_loss COMMAND engine_tests)
set_tests_properties(engine_tests_microphone_loss PROPERTIES TIMEOUT 300
    FIXTURES_REQUIRED "wine_prefix;sound_server" RESOURCE_LOCK sound_server
    ENVIRONMENT "${wine_env};${pulse_env};GTEST_FILTER=WasapiMicrophoneLoss.*")

# The same program with the server out of reach: the default endpoint lookup
# fails and the device has to say so.
add_test(NAME engine_tests_no_endpoint COMMAND engine_tests)
set_tests_properties(engine_tests_no_endpoint PROPERTIES TIMEOUT 300 FIXTURES_REQUIRED wine_prefix
    ENVIRONMENT "${wine_env};PULSE_SERVER=unix:${sound_server_dir}/no-server;GTEST_FILTER=WasapiNoEndpoint.*")
