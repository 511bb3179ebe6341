# What `cmake --install` puts into the prefix: the public headers (below include/corvane, so that
# clients write #include "Platform/Database/Database.h" as inside this project), the shared
# library (Linux: libDrovik-Platform-Database.so.<major>.<minor> with the SONAME of the major
# version; Windows: the DLL in bin, its import library in lib), the CMake package Corvane
# (imported target Corvane::Database, version file: same major version is compatible) and the
# pkg-config file corvane.pc. The version is the project's (CMakeLists.txt, project()).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(CORVANE_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/corvane)
set(CORVANE_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Corvane)
target_include_directories(Drovik-Platform-Database INTERFACE $<INSTALL_INTERFACE:${CORVANE_INSTALL_INCLUDEDIR}>)

# The headers a client's #include of Database.h or Client.h reaches, and nothing else.
set(CORVANE_PUBLIC_HEADERS
  Platform/Bases/Export.h
  Platform/Bases/Guid.h
  Platform/Bases/ResultString.h
  Platform/Bases/SerialBuffer.h
  Platform/Bases/Time.h
  Platform/Bases/Utf8.h
  Platform/Database/Client.h
  Platform/Database/Database.h
  Platform/Database/Interfaces.h
  Platform/Database/Records.h
  Platform/Database/ResultCodes.h
  Platform/Database/Statistics.h)
foreach(header ${CORVANE_PUBLIC_HEADERS})
  get_filename_component(folder ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/${header} DESTINATION ${CORVANE_INSTALL_INCLUDEDIR}/${folder})
endforeach()

install(TARGETS Drovik-Platform-Database EXPORT CorvaneTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(EXPORT CorvaneTargets NAMESPACE Corvane:: FILE CorvaneTargets.cmake DESTINATION ${CORVANE_INSTALL_CMAKEDIR})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/CorvaneConfig.cmake.in
  ${PROJECT_BINARY_DIR}/CorvaneConfig.cmake INSTALL_DESTINATION ${CORVANE_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/CorvaneConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/CorvaneConfig.cmake ${PROJECT_BINARY_DIR}/CorvaneConfigVersion.cmake
  DESTINATION ${CORVANE_INSTALL_CMAKEDIR})

# corvane.pc finds the prefix from its own place (${pcfiledir}), so the tree may be installed with
# `cmake --install --prefix` anywhere and moved.
set(CORVANE_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(CORVANE_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(CORVANE_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(CORVANE_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}/corvane")
else()
  file(RELATIVE_PATH CORVANE_PC_PREFIX /prefix/${CORVANE_PC_DIR} /prefix)
  string(REGEX REPLACE "/$" "" CORVANE_PC_PREFIX "\${pcfiledir}/${CORVANE_PC_PREFIX}")
  set(CORVANE_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(CORVANE_PC_INCLUDEDIR "\${prefix}/${CORVANE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/corvane.pc.in ${PROJECT_BINARY_DIR}/corvane.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/corvane.pc DESTINATION ${CORVANE_PC_DIR})
