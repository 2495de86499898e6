# The desktop facilities on Windows: a Win32 window and tray icon, the WebView2 view loaded at
# run time, cmd's "start" as the browser fall-back. The icon resource (identifier 1, seven sizes)
# is made from the same PNGs as the Linux icons; QUORLAN_WINDOWS_RC names it for the executable.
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
set(QUORLAN_WINDOWS_RC ${CMAKE_CURRENT_BINARY_DIR}/generated/quorlan.rc)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/windows/quorlan.rc.in ${QUORLAN_WINDOWS_RC} @ONLY)
set_source_files_properties(${QUORLAN_WINDOWS_RC} PROPERTIES OBJECT_DEPENDS ${QUORLAN_ICO})
quorlan_layer(quorlan_platform_desktop platform/desktop
  profile_folder.cpp
  desktop_win32.cpp
  webview2.cpp
  LINKS quorlan_platform)
target_link_libraries(quorlan_platform_desktop PRIVATE user32 gdi32 shell32 ole32)
