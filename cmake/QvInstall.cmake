# The package's installation: `cmake --install build --prefix <prefix>` lays out
#   bin/                      the programs
#   lib/lumatrace/            the package's library directory: libraries, hardware libraries,
#                             driver modules, co-installers (modules load from here only)
#   lib/pkgconfig/QvSsm.pc    the application API library for pkg-config
#   include/lumatrace/        the public headers
#   share/lumatrace/registry/ the registry entries to import into a root (qvreg import)
#   share/lumatrace/inf/      the INF files of the driver packages
#   lib/systemd/system/       the resource manager's unit
# Test modules and test programs stay out.
include(GNUInstallDirs)
set(QV_PACKAGE_LIBDIR ${CMAKE_INSTALL_LIBDIR}/lumatrace)

set(QV_INSTALL_PROGRAMS QvKernelHost QvRm qvreg qvfirmware qvinstall Oldsweep QvAcquire QvTest+ LumatraceManager)
set(QV_INSTALL_LIBRARIES QvOs QvKernel QvSim QvSsm QvDisp QvDemo QvRmDLL QvFs QvDeviceSetup VeskCISupport
  QvKarst QvMedra QvPrynn QvFerrox QvQuenda QvGorse QvHessel QvJarl QvImber QvOsier QvTansy QvKarstWdm
  QvImberWdm QvHesselWdm QvQuendaWdm QvGorseCI QvFerroxCI QvManagerPages QvOptionsArbor QvOptionsDiag QvOptionsInfo QvOptionsRm
  QvFerroxWdm QvGorseWdm QvTansyWdm QvPrynnWdm)

# Installs the targets that exist, each finding the package's libraries through its run path.
function(qv_install_targets kind destination rpath)
  foreach(target IN LISTS ARGN)
    if(TARGET ${target})
      set_target_properties(${target} PROPERTIES INSTALL_RPATH "${rpath}")
      install(TARGETS ${target} ${kind} DESTINATION ${destination})
    endif()
  endforeach()
endfunction()
# Every installed module and program carries the package's version record.
foreach(target IN LISTS QV_INSTALL_PROGRAMS QV_INSTALL_LIBRARIES)
  if(TARGET ${target})
    qv_add_version_record(${target})
  endif()
endforeach()
# The shipped registry entries name the same version (Major, Minor, Build).
string(REPLACE "." ";" qv_version_parts ${QV_PACKAGE_VERSION})
list(GET qv_version_parts 0 qv_version_major)
list(GET qv_version_parts 1 qv_version_minor)
list(GET qv_version_parts 3 qv_version_build)
file(READ ${CMAKE_SOURCE_DIR}/Setup/Registry/Lumatrace.reg qv_shipped_entries)
if(NOT qv_shipped_entries MATCHES "\\[HKEY_LOCAL_MACHINE\\\\SOFTWARE\\\\Vesk\\\\Drivers\\\\Version\\]\r?\n\"Major\"=\"${qv_version_major}\"\r?\n\"Minor\"=\"${qv_version_minor}\"\r?\n\"Build\"=\"${qv_version_build}\"")
  message(FATAL_ERROR "Setup/Registry/Lumatrace.reg: SOFTWARE\\Vesk\\Drivers\\Version must hold Major, Minor and Build of ${QV_PACKAGE_VERSION}")
endif()

qv_install_targets(RUNTIME ${CMAKE_INSTALL_BINDIR} "$ORIGIN/../${QV_PACKAGE_LIBDIR}" ${QV_INSTALL_PROGRAMS})
qv_install_targets(LIBRARY ${QV_PACKAGE_LIBDIR} "$ORIGIN" ${QV_INSTALL_LIBRARIES})

install(DIRECTORY ${CMAKE_SOURCE_DIR}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/lumatrace FILES_MATCHING PATTERN "*.h")
install(FILES ${CMAKE_SOURCE_DIR}/Setup/Registry/Lumatrace.reg DESTINATION ${CMAKE_INSTALL_DATADIR}/lumatrace/registry)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/Setup/Inf/ DESTINATION ${CMAKE_INSTALL_DATADIR}/lumatrace/inf FILES_MATCHING PATTERN "*.inf")

# Files that name the prefix are made at install time, for the prefix given then.
install(CODE "
  set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${prefix}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\" \"\$ENV{DESTDIR}\${prefix}/lib/systemd/system\")
  file(WRITE \"\$ENV{DESTDIR}\${prefix}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/QvSsm.pc\"
\"prefix=\${prefix}
libdir=\\\${prefix}/${QV_PACKAGE_LIBDIR}
includedir=\\\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}/lumatrace

Name: QvSsm
Description: Lumatrace digitizer application API
Version: 1.0.0
Libs: -L\\\${libdir} -Wl,-rpath,\\\${libdir} -lQvSsm
Cflags: -I\\\${includedir}
\")
  file(WRITE \"\$ENV{DESTDIR}\${prefix}/lib/systemd/system/QvRm.service\"
\"# The Vesk resource manager of the computer in /var/lib/lumatrace.
[Unit]
Description=Vesk Resource Manager

[Service]
Type=notify
NotifyAccess=main
Environment=QV_ROOT=/var/lib/lumatrace
ExecStart=\${prefix}/${CMAKE_INSTALL_BINDIR}/QvRm

[Install]
WantedBy=multi-user.target
\")
")
