# Swaps the POSIX forms of the platform's modules for their Windows forms, and links the system
# libraries and a static runtime, so that quorlan-demo.exe is one file that runs on a stock
# Windows.
get_target_property(quorlan_sources quorlan_demo_lib SOURCES)
foreach(pair
    "src/store/files.cpp=src/store/files_windows.cpp"
    "src/relay/relay_journal.cpp=src/relay/relay_journal_windows.cpp"
    "src/cli/desktop_instance.cpp=src/cli/desktop_instance_windows.cpp"
    "src/relay/redis/client.cpp=src/relay/redis/client_absent.cpp")
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 posix_form)
  list(GET pair 1 windows_form)
  list(TRANSFORM quorlan_sources REPLACE "^${posix_form}$" "${windows_form}")
endforeach()
list(REMOVE_ITEM quorlan_sources src/relay/redis/reply.cpp src/relay/journal_files.cpp src/relay/journal_recovery.cpp
  src/relay/journal_compaction.cpp)
set_property(TARGET quorlan_demo_lib PROPERTY SOURCES ${quorlan_sources})
target_sources(quorlan_demo_lib PRIVATE
  src/platform/process_windows.cpp
  src/platform/child_process_windows.cpp
  src/platform/windows/win_text.cpp)
# Part of the executable itself: an object of a static library that nothing calls is dropped.
target_sources(quorlan-demo PRIVATE src/platform/windows/stdio_binary.cpp)
# Windows 10 and later; the standard streams in binary mode (no "\r\n" for "\n").
target_compile_definitions(quorlan_demo_lib PUBLIC _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
target_link_libraries(quorlan_demo_lib PUBLIC ws2_32 mswsock advapi32 shell32)
target_link_options(quorlan-demo PRIVATE -static -static-libgcc -static-libstdc++)
