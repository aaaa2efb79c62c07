# Installation layout and Debian packages. `cpack -G DEB` in a build directory
# (scripts/package does it) makes two packages:
#   ota-agent   the agent, its systemd unit, its sudoers drop-in and the
#               maintainer scripts that enable, start and stop the unit;
#   ota-server  the reference update server, for operators (never on devices).
# The unit, the drop-in and the manual pages are generated from deploy/ with the
# same settings as the agent's built-in ones, so a build for another device
# directory or account gets matching files.

set(OTA_SERVICE_USER "orangepi" CACHE STRING
    "Account the agent runs as under systemd; the owner of the device directory")
set(OTA_PACKAGE_MAINTAINER "ota-agent developers <ota-agent@example.net>" CACHE STRING
    "Maintainer field of the Debian packages")

# The unit the agent stops and restarts; the agent's kServiceUnit names the same.
set(OTA_MANAGED_UNIT "carstart.service")
set(OTA_EXECUTABLE "${OTA_DEVICE_DIR_CLEAN}/main")
set(OTA_AGENT_NAME ota-agent)
set(OTA_AGENT_UNIT ${OTA_AGENT_NAME}.service)
# Where sudo finds the agent's programs on its secure_path on Debian 12.
set(OTA_SYSTEMCTL_PATH /usr/bin/systemctl)
set(OTA_REBOOT_PATH /usr/sbin/reboot)
set(OTA_SYSTEMD_UNIT_DIR /lib/systemd/system)
set(OTA_SUDOERS_DIR /etc/sudoers.d)

# How long systemd lets the agent take to stop (TimeoutStopSec=). Asked to stop,
# it ends at its next safe point, which takes longest when it comes as a new
# executable was promoted, or as the shortcut found the answered one in place:
# then at most two privileged commands (each at its bound: SIGTERM, the grace,
# SIGKILL and the grace again), three reads of the unit's state (each its bus
# connection and six calls, each at its bound), the 2 s before the restart and
# the health window, in seconds of the wait unit. A minute more for the flushes.
math(EXPR OTA_AGENT_STOP_TIMEOUT_SEC
     "(2 * (${OTA_COMMAND_TIMEOUT_MS} + 2 * ${OTA_COMMAND_GRACE_MS}) + 3 * 7 * ${OTA_BUS_CALL_TIMEOUT_MS} + (2 + ${OTA_HEALTH_SECONDS}) * ${OTA_WAIT_UNIT_MS}) / 1000 + 60")

set(OTA_AGENT_INSTALLED_PATH ${CMAKE_INSTALL_PREFIX}/bin/${OTA_AGENT_NAME})
set(OTA_SERVER_INSTALLED_PATH ${CMAKE_INSTALL_PREFIX}/bin/ota-server)

# The names go into sudoers and unit files unquoted: keep them to characters
# that mean nothing there (no spaces, commas, colons, equals signs, wildcards).
if(NOT OTA_SERVICE_USER MATCHES "^[a-z_][a-z0-9_-]*$")
  message(FATAL_ERROR "OTA_SERVICE_USER must be a plain account name, got '${OTA_SERVICE_USER}'")
endif()
if(NOT OTA_DEVICE_DIR_CLEAN MATCHES "^[A-Za-z0-9._/+-]+$")
  message(FATAL_ERROR "OTA_DEVICE_DIR may hold only letters, digits and ._/+- for the "
                      "unit file, got '${OTA_DEVICE_DIR}'")
endif()
if(NOT OTA_MANAGED_UNIT MATCHES "^[A-Za-z0-9_.@-]+\\.service$")
  message(FATAL_ERROR "the managed unit must be a plain service name, got '${OTA_MANAGED_UNIT}'")
endif()

# The sudoers rule must grant exactly what the agent runs, and the unit must name
# its executable: check that the agent's generated settings name the same unit
# and executable.
file(READ ${OTA_GENERATED_DIR}/settings.h OTA_SETTINGS_TEXT)
foreach(expected "kServiceUnit = \"${OTA_MANAGED_UNIT}\""
                 "kDownloadPath = \"${OTA_EXECUTABLE}\"")
  string(FIND "${OTA_SETTINGS_TEXT}" "${expected}" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "the agent's settings do not contain ${expected}; "
                        "the unit and sudoers files would not match the agent")
  endif()
endforeach()

if(CMAKE_CROSSCOMPILING)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(OTA_DEB_ARCHITECTURE arm64)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|amd64)$")
    set(OTA_DEB_ARCHITECTURE amd64)
  else()
    message(FATAL_ERROR "no Debian architecture known for ${CMAKE_SYSTEM_PROCESSOR}")
  endif()
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE OTA_DEB_ARCHITECTURE
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()

set(OTA_DEPLOY_DIR ${CMAKE_BINARY_DIR}/deploy)
configure_file(deploy/ota-agent.service.in ${OTA_DEPLOY_DIR}/${OTA_AGENT_UNIT} @ONLY)
configure_file(deploy/ota-server.service.in ${OTA_DEPLOY_DIR}/ota-server.service @ONLY)
configure_file(deploy/sudoers.in ${OTA_DEPLOY_DIR}/sudoers/${OTA_AGENT_NAME} @ONLY)
foreach(script postinst prerm postrm)
  configure_file(deploy/${script}.in ${OTA_DEPLOY_DIR}/control/${script} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                                  GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
file(WRITE ${OTA_DEPLOY_DIR}/control/conffiles "${OTA_SUDOERS_DIR}/${OTA_AGENT_NAME}\n")

# Each package's /usr/share/doc: copyright, and a changelog compressed the way
# Debian wants it (gzip -9n: no name, no time stamp). Their date is the
# SOURCE_DATE_EPOCH of the configure run when it is set (scripts/package sets it
# to the commit's date), like every time stamp CPack writes into the packages.
string(TIMESTAMP OTA_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
string(TIMESTAMP OTA_PACKAGE_YEAR "%Y" UTC)
function(ota_package_docs package component)
  set(OTA_PACKAGE_NAME ${package})
  set(doc_dir ${OTA_DEPLOY_DIR}/doc/${package})
  configure_file(${CMAKE_SOURCE_DIR}/deploy/copyright ${doc_dir}/copyright @ONLY)
  configure_file(${CMAKE_SOURCE_DIR}/deploy/changelog.in ${doc_dir}/changelog @ONLY)
  execute_process(COMMAND gzip -9nf ${doc_dir}/changelog RESULT_VARIABLE gzip_result)
  if(NOT gzip_result EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${doc_dir}/changelog")
  endif()
  install(FILES ${doc_dir}/copyright ${doc_dir}/changelog.gz
          DESTINATION share/doc/${package} COMPONENT ${component})
endfunction()

# Each program's manual page in section 8, compressed like the changelogs. The
# agent's names the settings it was built with; values go in with their hyphens
# as roff's minus signs, so that paths and names render as typed.
string(TIMESTAMP OTA_MAN_DATE "%Y-%m-%d" UTC)
foreach(name SERVER DEVICE_DIR_CLEAN EXECUTABLE SERVICE_USER MANAGED_UNIT AGENT_NAME
             AGENT_UNIT SYSTEMCTL_PATH REBOOT_PATH SYSTEMD_UNIT_DIR SUDOERS_DIR PACKAGE_VERSION)
  string(REPLACE "\\" "\\e" value "${OTA_${name}}")
  string(REPLACE "-" "\\-" OTA_MAN_${name} "${value}")
endforeach()
set(OTA_MAN_DEVICE_DIR "${OTA_MAN_DEVICE_DIR_CLEAN}")
set(OTA_MAN_UNIT_DIR "${OTA_MAN_SYSTEMD_UNIT_DIR}")
string(REGEX MATCHALL "BEGIN CERTIFICATE" OTA_CA_BLOCKS "${OTA_CA_CERTIFICATES}")
list(LENGTH OTA_CA_BLOCKS OTA_CA_COUNT)
if(OTA_CA_COUNT EQUAL 0)
  set(OTA_MAN_AUTHORITIES "the system's trust store (ca\\-certificates)")
elseif(OTA_CA_COUNT EQUAL 1)
  set(OTA_MAN_AUTHORITIES "only the one authority built in; none from the system's store")
else()
  set(OTA_MAN_AUTHORITIES "only the ${OTA_CA_COUNT} authorities built in; none from the system's store")
endif()
# The order of an update, and so of its lines in the journal.
if(OTA_DOWNLOAD_BEFORE_STOP)
  set(OTA_MAN_UPDATE_ORDER "the package is downloaded and verified while the service runs, \
then the service is stopped for the switch (OTA_DOWNLOAD_BEFORE_STOP=ON)")
  set(OTA_MAN_UPDATE_LINES "下载成功\nMD5 检验通过\n成功停止 ${OTA_MAN_MANAGED_UNIT}")
else()
  set(OTA_MAN_UPDATE_ORDER "the service is stopped, then the package is downloaded and \
verified (OTA_DOWNLOAD_BEFORE_STOP=OFF)")
  set(OTA_MAN_UPDATE_LINES "成功停止 ${OTA_MAN_MANAGED_UNIT}\n下载成功\nMD5 检验通过")
endif()
# The bounds of a download: its time while the service is stopped, its size.
if(OTA_DOWNLOAD_BEFORE_STOP)
  set(OTA_MAN_DOWNLOAD_TIME "none on its whole time: the service runs meanwhile, and the stall \
and rate bounds end a dead link")
elseif(OTA_STOPPED_DOWNLOAD_LIMIT_S EQUAL 0)
  set(OTA_MAN_DOWNLOAD_TIME "none on its whole time while the service is stopped \
(OTA_STOPPED_DOWNLOAD_LIMIT_S=0)")
else()
  set(OTA_MAN_DOWNLOAD_TIME "${OTA_STOPPED_DOWNLOAD_LIMIT_S} s while the service is stopped; \
the part downloaded then is kept, and the next attempt goes on from it \
(OTA_STOPPED_DOWNLOAD_LIMIT_S)")
endif()
if(OTA_PACKAGE_SIZE_LIMIT_MIB EQUAL 0)
  set(OTA_MAN_PACKAGE_SIZE "no bound (OTA_PACKAGE_SIZE_LIMIT_MIB=0)")
else()
  set(OTA_MAN_PACKAGE_SIZE "at most ${OTA_PACKAGE_SIZE_LIMIT_MIB} MiB (OTA_PACKAGE_SIZE_LIMIT_MIB)")
endif()
math(EXPR reserve_mib "${OTA_DOWNLOAD_RESERVE_BYTES} / 1048576")
set(OTA_MAN_RESERVE "the larger of ${reserve_mib}\\~MiB and ${OTA_DOWNLOAD_RESERVE_PERCENT}\\~% of the \
file system")
if(OTA_JOURNAL_PRIORITIES)
  set(OTA_MAN_JOURNAL_PRIORITIES "each line written to the journal carries its syslog priority \
(OTA_JOURNAL_PRIORITIES=ON)")
  set(OTA_MAN_JOURNAL_FILTER "Each line carries its priority:
.B \"journalctl \\-u ${OTA_MAN_AGENT_UNIT} \\-p warning\"
shows the refusals and the updates held back or failed,
.B \"\\-p err\"
the failures that left the device worse or rolled an update back.")
else()
  set(OTA_MAN_JOURNAL_PRIORITIES "none: every line has the journal's default priority, info \
(OTA_JOURNAL_PRIORITIES=OFF)")
  set(OTA_MAN_JOURNAL_FILTER "Every line has the journal's default priority (info): \
filter them by their text, not with \\-p.")
endif()
# Whether an application's block inhibitor lock defers the stop and the reboot.
if(OTA_HONOUR_INHIBITORS)
  set(OTA_MAN_INHIBITORS "honoured: a block lock on shutdown defers the stop of an update and \
its reboot until it is gone (OTA_HONOUR_INHIBITORS=ON)")
else()
  set(OTA_MAN_INHIBITORS "not read: an update stops the service and reboots whatever locks \
are held (OTA_HONOUR_INHIBITORS=OFF)")
endif()
# Whether a package may be made from a patch, and the file and the line that come with it
# (each goes on at the end of the entry before it).
if(OTA_PATCH_UPDATES)
  set(OTA_MAN_PATCH_UPDATES "on: a zstd patch the answer offers for the executable in place \
makes the package; any failure of it falls back to the whole package (OTA_PATCH_UPDATES=ON)")
  set(OTA_MAN_PATCH_FILE "\n.TP\n.I ${OTA_MAN_EXECUTABLE}.patch\na patch under way; removed once \
applied or when it fails, and at start after a cut")
  set(OTA_MAN_PATCH_LINE "\n.TP\n.B \"增量更新失败，改为下载完整文件: ...\"\nthe patch the answer \
offered could not make the package (another executable in place, a bad or missing patch): the \
whole package is downloaded instead, in the same attempt.")
else()
  set(OTA_MAN_PATCH_UPDATES "off: the package is always downloaded whole (OTA_PATCH_UPDATES=OFF)")
  set(OTA_MAN_PATCH_FILE "")
  set(OTA_MAN_PATCH_LINE "")
endif()
if(OTA_RELEASE_KEY_IDS STREQUAL "")
  set(OTA_MAN_RELEASE_KEYS "none: releases are not signed; a package is checked by its MD5 alone")
  set(OTA_MAN_RELEASE_EPOCH_FILE "")
else()
  list(JOIN OTA_RELEASE_KEY_IDS ", " OTA_MAN_RELEASE_KEY_LIST)
  set(OTA_MAN_RELEASE_KEYS "only releases signed with one of the minisign keys ${OTA_MAN_RELEASE_KEY_LIST}")
  # Its own FILES entry, ending where the next one's .TP begins.
  set(OTA_MAN_RELEASE_EPOCH_FILE ".TP\n.I ${OTA_MAN_DEVICE_DIR}/release\\-epoch\nthe highest release \
epoch of a release this device committed (no file: 0); a release signed with a lower one is refused\n")
endif()
function(ota_manual_page program component)
  set(page ${OTA_DEPLOY_DIR}/man/${program}.8)
  configure_file(${CMAKE_SOURCE_DIR}/deploy/${program}.8.in ${page} @ONLY)
  execute_process(COMMAND gzip -9nf ${page} RESULT_VARIABLE gzip_result)
  if(NOT gzip_result EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${page}")
  endif()
  install(FILES ${page}.gz DESTINATION share/man/man8 COMPONENT ${component})
endfunction()

install(TARGETS ota-agent RUNTIME DESTINATION bin COMPONENT agent)
install(FILES ${OTA_DEPLOY_DIR}/${OTA_AGENT_UNIT} DESTINATION ${OTA_SYSTEMD_UNIT_DIR}
        COMPONENT agent)
install(FILES ${OTA_DEPLOY_DIR}/sudoers/${OTA_AGENT_NAME} DESTINATION ${OTA_SUDOERS_DIR}
        PERMISSIONS OWNER_READ GROUP_READ COMPONENT agent)
ota_package_docs(ota-agent agent)
# The behaviour reference, which the manual page points to, compressed as
# Debian compresses documentation.
set(OTA_BEHAVIOUR_DOC ${OTA_DEPLOY_DIR}/doc/ota-agent/behaviour.md)
configure_file(${CMAKE_SOURCE_DIR}/docs/behaviour.md ${OTA_BEHAVIOUR_DOC} COPYONLY)
execute_process(COMMAND gzip -9nf ${OTA_BEHAVIOUR_DOC} RESULT_VARIABLE gzip_result)
if(NOT gzip_result EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${OTA_BEHAVIOUR_DOC}")
endif()
install(FILES ${OTA_BEHAVIOUR_DOC}.gz DESTINATION share/doc/ota-agent COMPONENT agent)
ota_manual_page(ota-agent agent)
set(OTA_PACKAGE_COMPONENTS agent)
if(TARGET ota-server)
  install(TARGETS ota-server RUNTIME DESTINATION bin COMPONENT server)
  # Installed disabled: no maintainer script enables or starts it.
  install(FILES ${OTA_DEPLOY_DIR}/ota-server.service DESTINATION ${OTA_SYSTEMD_UNIT_DIR}
          COMPONENT server)
  ota_package_docs(ota-server server)
  ota_manual_page(ota-server server)
  list(APPEND OTA_PACKAGE_COMPONENTS server)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ota-agent)
set(CPACK_PACKAGE_VERSION ${OTA_PACKAGE_VERSION})
set(CPACK_PACKAGE_CONTACT ${OTA_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL ${OTA_PACKAGE_COMPONENTS})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${OTA_DEB_ARCHITECTURE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${OTA_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_AGENT_PACKAGE_NAME ota-agent)
set(CPACK_DEBIAN_AGENT_PACKAGE_SECTION admin)
# init-system-helpers (deb-systemd-helper, for the maintainer scripts) is essential.
# The agent, unprivileged, reads the managed unit's state from systemd over the
# system bus, which needs a broker: Debian's dbus, or any other (dbus-broker).
set(CPACK_DEBIAN_AGENT_PACKAGE_DEPENDS "sudo, dbus | dbus-system-bus")
set(CPACK_DEBIAN_AGENT_DESCRIPTION
    "over-the-air update agent for ${OTA_MANAGED_UNIT}
Keeps the program of the unit ${OTA_MANAGED_UNIT} at the version that
the update server assigns to the device. Runs as the systemd unit
${OTA_AGENT_UNIT} under the account ${OTA_SERVICE_USER}, which a sudoers
drop-in allows exactly the agent's three commands: stopping and restarting
the unit, and rebooting.
.
Program: ${OTA_EXECUTABLE}
Server: ${OTA_SERVER}")
set(CPACK_DEBIAN_AGENT_PACKAGE_CONTROL_EXTRA
    ${OTA_DEPLOY_DIR}/control/postinst ${OTA_DEPLOY_DIR}/control/prerm
    ${OTA_DEPLOY_DIR}/control/postrm ${OTA_DEPLOY_DIR}/control/conffiles)

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME ota-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
set(CPACK_DEBIAN_SERVER_DESCRIPTION
    "reference update server for the ota-agent devices
Answers the agents' version queries and serves the update packages, for
operators who try out or run updates. It does not belong on a device.")

include(CPack)

# For the package test: runs the agent's own three privileged commands against a
# stand-in sudo, to check the sudoers rule against what the agent really passes.
# Built with the tests off too, since scripts/package runs the package test.
add_executable(record_privileged_commands tests/package/record_privileged_commands.cc)
target_link_libraries(record_privileged_commands PRIVATE ota_system)
# A program of its own, like the agent: it reads the production settings.
target_include_directories(record_privileged_commands PRIVATE ${OTA_GENERATED_DIR})
