# The executable's tests: unit tests of the layers (each links the lowest layer it needs) and
# end-to-end tests of the real binary. Included from demo/CMakeLists.txt.

find_package(Python3 COMPONENTS Interpreter REQUIRED)
find_program(QUORLAN_NODE node REQUIRED)

# quorlan_add_e2e(<name> <script> [TIMEOUT <s>] [NO_DISPLAY] [SESSION_BUS] [ENV <var=value>...]):
# one Python end-to-end test (tests/e2e/<script>) against the built quorlan-demo. NO_DISPLAY hides
# any display of the machine (its servers must not open windows); SESSION_BUS runs it in a D-Bus
# session of its own.
function(quorlan_add_e2e name script)
  cmake_parse_arguments(ARG "NO_DISPLAY;SESSION_BUS" "TIMEOUT" "ENV" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(command ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/e2e/${script})
  if(ARG_SESSION_BUS)
    list(PREPEND command dbus-run-session --)
  endif()
  add_test(NAME ${name} COMMAND ${command})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "QUORLAN_BIN=$<TARGET_FILE:quorlan-demo>;${ARG_ENV}")
  if(ARG_NO_DISPLAY)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT_MODIFICATION "DISPLAY=unset:;WAYLAND_DISPLAY=unset:")
  endif()
endfunction()

# quorlan_add_page_test(<name> <script> [TIMEOUT <s>]): the page in headless chromium
# (tests/browser/<script>) against real gui servers; screenshots go to <build>/screenshots/.
function(quorlan_add_page_test name script)
  cmake_parse_arguments(ARG "" "TIMEOUT" "" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  add_test(NAME ${name} COMMAND ${QUORLAN_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/browser/${script})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT
    "QUORLAN_BIN=$<TARGET_FILE:quorlan-demo>;QUORLAN_TEST_NODE=${PROJECT_SOURCE_DIR}/third_party/test-node;QUORLAN_SHOTS=${PROJECT_BINARY_DIR}/screenshots")
endfunction()

# store/
quorlan_add_test(demo_received_file_test tests/received_file_test.cpp LIBS quorlan_store)
# net/
quorlan_add_test(demo_tor_protocol_test tests/tor_protocol_test.cpp LIBS quorlan_net)
# chat/
quorlan_add_test(demo_chat_event_text_test tests/chat_event_text_test.cpp LIBS quorlan_chat)
quorlan_add_test(demo_chat_bridge_test tests/chat_bridge_test.cpp LIBS quorlan_chat)
# app/ (and the stores under it)
quorlan_add_test(demo_offline_store_test tests/offline_store_test.cpp LIBS quorlan_app)
quorlan_add_test(demo_invite_store_test tests/invite_store_test.cpp LIBS quorlan_app)
quorlan_add_test(demo_onboarding_store_test tests/onboarding_store_test.cpp LIBS quorlan_app)
quorlan_add_test(demo_rotation_test tests/rotation_test.cpp LIBS quorlan_app)
quorlan_add_test(demo_arrivals_test tests/arrivals_test.cpp LIBS quorlan_app)
# relay/
quorlan_add_test(demo_relay_request_test tests/relay_request_test.cpp LIBS quorlan_relay)
quorlan_add_test(demo_relay_server_test tests/relay_server_test.cpp LIBS quorlan_relay)
quorlan_add_test(demo_relay_store_test tests/relay_store_test.cpp LIBS quorlan_relay)
quorlan_add_test(demo_relay_journal_faults_test tests/relay_journal_faults_test.cpp LIBS quorlan_relay)
quorlan_add_test(demo_redis_cluster_slots_test tests/redis_cluster_slots_test.cpp LIBS quorlan_relay)
quorlan_add_test(demo_redis_client_test tests/redis_client_test.cpp LIBS quorlan_relay)
quorlan_add_test(demo_redis_queues_test tests/redis_queues_test.cpp LIBS quorlan_relay)
# web/, api/
quorlan_add_test(demo_page_assets_test tests/page_assets_test.cpp LIBS quorlan_web)
target_compile_definitions(demo_page_assets_test PRIVATE QUORLAN_ASSETS_DIR="${CMAKE_CURRENT_SOURCE_DIR}/assets")
quorlan_add_test(demo_api_json_test tests/api_json_test.cpp LIBS quorlan_api)
quorlan_add_test(demo_api_handle_test tests/api_handle_test.cpp LIBS quorlan_api)
# cli/ (the profile store's tests also run its profile commands)
quorlan_add_test(demo_profile_store_test tests/profile_store_test.cpp LIBS quorlan_cli)
quorlan_add_test(demo_console_chat_test tests/console_chat_test.cpp LIBS quorlan_cli)
quorlan_add_test(demo_error_kinds_test tests/error_kinds_test.cpp LIBS quorlan_cli)
# platform/desktop/
quorlan_add_test(demo_desktop_profile_folder_test tests/desktop_profile_folder_test.cpp LIBS quorlan_platform_desktop)

# The page.
add_test(NAME page_static_check
         COMMAND ${QUORLAN_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/browser/page_static_check.mjs
                 ${CMAKE_CURRENT_SOURCE_DIR}/assets)
quorlan_add_page_test(page_browser page_test.mjs)
# Photos over a live chat between the page and a console peer.
quorlan_add_page_test(page_media_browser media_test.mjs TIMEOUT 300)
# Live chat page to page, both apps available for live chat; one server killed mid-chat.
quorlan_add_page_test(page_live_browser live_test.mjs)
# From invite to first message with no relay in the environment.
quorlan_add_page_test(page_onboarding_browser onboarding_test.mjs)

# The binary end to end.
quorlan_add_e2e(e2e_cli test_cli.py)
quorlan_add_e2e(e2e_relay test_relay.py)
quorlan_add_e2e(e2e_relay_snapshot_store test_relay.py ENV QUORLAN_RELAY_STORE_UNDER_TEST=snapshot)
foreach(store journal snapshot)
  quorlan_add_e2e(e2e_relay_crash_${store} test_relay_crash.py ENV QUORLAN_RELAY_STORE_UNDER_TEST=${store})
endforeach()
quorlan_add_e2e(e2e_relay_watch test_relay_watch.py)
quorlan_add_e2e(e2e_relay_redis test_relay_redis.py TIMEOUT 600)
quorlan_add_e2e(e2e_offline test_offline.py TIMEOUT 600)
quorlan_add_e2e(e2e_invites test_invites.py)
quorlan_add_e2e(e2e_onboarding test_onboarding.py)
quorlan_add_e2e(e2e_direct test_direct.py)
quorlan_add_e2e(e2e_directory test_directory.py)
quorlan_add_e2e(e2e_rotation test_rotation.py)
quorlan_add_e2e(e2e_identity_swap test_identity_swap.py)
# The servers of these have no display to open windows on, even on a desktop.
quorlan_add_e2e(e2e_gui test_gui.py TIMEOUT 600 NO_DISPLAY)
quorlan_add_e2e(e2e_gui_relay test_gui_relay.py TIMEOUT 600 NO_DISPLAY)
quorlan_add_e2e(e2e_gui_watch test_gui_watch.py)
# The desktop window and tray on an X server and session bus of the test's own.
quorlan_add_e2e(e2e_desktop test_desktop.py TIMEOUT 600 SESSION_BUS)
if(QUORLAN_WITH_TOR)
  # Through a private Tor network inside a loopback-only network namespace (needs root).
  quorlan_add_e2e(e2e_tor test_tor.py TIMEOUT 600 NO_DISPLAY)
endif()

# No test but the Tor one may ever start a tor (it would join the public Tor network): every other
# test runs with the Tor transport turned off, and is told whether the build has it.
get_property(quorlan_demo_tests DIRECTORY PROPERTY TESTS)
if(QUORLAN_WITH_TOR)
  set(quorlan_tor_build 1)
else()
  set(quorlan_tor_build 0)
endif()
foreach(t IN LISTS quorlan_demo_tests)
  if(NOT t STREQUAL "e2e_tor")
    set_property(TEST ${t} APPEND PROPERTY ENVIRONMENT "QUORLAN_TOR=0;QUORLAN_TEST_TOR_BUILD=${quorlan_tor_build}")
  endif()
endforeach()
