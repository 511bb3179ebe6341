# The libraries the base layer wraps: pugixml (XML) and zlib (CRC-32 digest). On Linux they come
# from Debian's packages; for the Windows cross-build .ci/run builds pugixml for mingw-w64 and the
# toolchain file points CORVANE_PUGIXML_SOURCE_DIR at its sources.
add_library(corvane_deps INTERFACE)

if(CORVANE_PUGIXML_SOURCE_DIR)
  add_library(corvane_pugixml STATIC ${CORVANE_PUGIXML_SOURCE_DIR}/src/pugixml.cpp)
  target_include_directories(corvane_pugixml PUBLIC ${CORVANE_PUGIXML_SOURCE_DIR}/src)
  target_compile_definitions(corvane_pugixml PUBLIC PUGIXML_WCHAR_MODE_OFF)
  set_target_properties(corvane_pugixml PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_link_libraries(corvane_deps INTERFACE corvane_pugixml)
else()
  find_package(pugixml REQUIRED)
  target_link_libraries(corvane_deps INTERFACE pugixml::pugixml)
endif()

find_package(ZLIB REQUIRED)
target_link_libraries(corvane_deps INTERFACE ZLIB::ZLIB)

find_package(Threads REQUIRED)
target_link_libraries(corvane_deps INTERFACE Threads::Threads)
if(NOT WIN32)
  target_link_libraries(corvane_deps INTERFACE ${CMAKE_DL_LIBS})
endif()
