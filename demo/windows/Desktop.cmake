# The desktop facilities on Windows: a Win32 window and tray icon, the WebView2 view loaded at
# run time, cmd's "start" as the browser fall-back. The icon resource (identifier 1, seven sizes)
# is made from the same PNGs as the Linux icons.
find_package(Python3 COMPONENTS Interpreter REQUIRED)
set(QUORLAN_ICON_SIZES 16 24 32 48 64 128 256)
set(icon_pngs "")
foreach(n IN LISTS QUORLAN_ICON_SIZES)
  list(APPEND icon_pngs ${CMAKE_CURRENT_SOURCE_DIR}/assets/icons/quorlan-${n}.png)
endforeach()
set(QUORLAN_ICO ${CMAKE_CURRENT_BINARY_DIR}/generated/quorlan.ico)
add_custom_command(
  OUTPUT ${QUORLAN_ICO}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/windows/make_ico.py ${QUORLAN_ICO} ${icon_pngs}
  DEPENDS ${icon_pngs} ${CMAKE_CURRENT_SOURCE_DIR}/windows/make_ico.py
  COMMENT "Packing the application icons into quorlan.ico"
  VERBATIM)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/windows/quorlan.rc.in ${CMAKE_CURRENT_BINARY_DIR}/generated/quorlan.rc @ONLY)
set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/generated/quorlan.rc PROPERTIES OBJECT_DEPENDS ${QUORLAN_ICO})
add_library(quorlan_desktop STATIC
  src/platform/desktop/profile_folder.cpp
  src/platform/desktop/desktop_win32.cpp
  src/platform/desktop/webview2.cpp
)
target_include_directories(quorlan_desktop PUBLIC src)
target_link_libraries(quorlan_desktop PRIVATE user32 gdi32 shell32 ole32)
quorlan_warnings(quorlan_desktop)
# The resource goes into the executable itself (an object in a static library would be dropped).
target_sources(quorlan-demo PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated/quorlan.rc)
