# The libraries the base layer wraps: pugixml (XML) and zlib (CRC-32 digest). On Linux they come
# from Debian's packages. Debian ships no mingw-w64 build of pugixml, so the Windows cross-build
# compiles it from Debian's source package: scripts/test.sh fetches and unpacks it and passes
# -DCORVANE_PUGIXML_SOURCE_DIR=<unpacked sources>. zlib for Windows is libz-mingw-w64-dev.
add_library(corvane_deps INTERFACE)

set(CORVANE_PUGIXML_SOURCE_DIR "" CACHE PATH "pugixml sources to build from (Windows cross-build)")
if(CORVANE_PUGIXML_SOURCE_DIR)
  if(NOT EXISTS ${CORVANE_PUGIXML_SOURCE_DIR}/src/pugixml.cpp)
    message(FATAL_ERROR "CORVANE_PUGIXML_SOURCE_DIR=${CORVANE_PUGIXML_SOURCE_DIR} has no src/pugixml.cpp")
  endif()
  # Built with pugixml's default configuration (char interface, no wchar_t mode), as Debian's
  # libpugixml is.
  add_library(corvane_pugixml STATIC ${CORVANE_PUGIXML_SOURCE_DIR}/src/pugixml.cpp)
  target_include_directories(corvane_pugixml SYSTEM PUBLIC ${CORVANE_PUGIXML_SOURCE_DIR}/src)
  set_target_properties(corvane_pugixml PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_link_libraries(corvane_deps INTERFACE corvane_pugixml)
elseif(CMAKE_CROSSCOMPILING)
  message(FATAL_ERROR "Cross-building needs -DCORVANE_PUGIXML_SOURCE_DIR=<pugixml sources> "
                      "(scripts/test.sh fetches Debian's source package)")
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

# MD5 of archived objects (Platform/Bases/Md5.h): OpenSSL's libcrypto on POSIX, CNG on Windows.
if(WIN32)
  target_link_libraries(corvane_deps INTERFACE bcrypt)
else()
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
  target_link_libraries(corvane_deps INTERFACE OpenSSL::Crypto)
endif()

# The archive tier's object-store client: libcurl (requests signed with its AWS Signature V4) and
# libcrypto for the MD5 that the store checks every body against. Linux builds have it; the
# Windows cross-build has no libcurl, and there the client answers that it is not built in.
if(WIN32)
  set(CORVANE_ARCHIVE_S3_DEFAULT OFF)
else()
  set(CORVANE_ARCHIVE_S3_DEFAULT ON)
endif()
option(CORVANE_ARCHIVE_S3 "Build the archive tier's S3 client (libcurl, libcrypto)" ${CORVANE_ARCHIVE_S3_DEFAULT})
if(CORVANE_ARCHIVE_S3)
  find_package(CURL)
  find_package(OpenSSL COMPONENTS Crypto)
  if(NOT CURL_FOUND OR NOT OpenSSL_FOUND OR CURL_VERSION_STRING VERSION_LESS 7.85)
    message(FATAL_ERROR "CORVANE_ARCHIVE_S3 needs libcurl 7.85 or later and libcrypto "
                        "(libcurl4-openssl-dev, libssl-dev: scripts/install-deps.sh), or -DCORVANE_ARCHIVE_S3=OFF")
  endif()
  target_link_libraries(corvane_deps INTERFACE CURL::libcurl OpenSSL::Crypto)
  target_compile_definitions(corvane_deps INTERFACE CORVANE_ARCHIVE_S3=1)
endif()
