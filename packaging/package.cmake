# Debian packages: `cpack -G DEB` in the build directory makes
#   corvane_<version>_amd64.deb          the agent, an example configuration, the README
#   corvane-gateway_<version>_amd64.deb  the development gateway
# each with its copyright file, changelog and manual page, and Depends worked out
# by dpkg-shlibdeps from the libraries the binaries link (dpkg-dev).
# scripts/package builds them, checks them with lintian and runs the agent from one.

# `cpack` installs what was built; it does not build the tests and benchmarks first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CORVANE_DOC share/doc/corvane)
set(CORVANE_GATEWAY_DOC share/doc/corvane-gateway)
set(CORVANE_PACKAGING_OUT ${PROJECT_BINARY_DIR}/packaging)

# Compressed as Debian wants them: gzip -9 without name or time stamp.
find_program(GZIP_PROGRAM gzip REQUIRED)
function(corvane_gzip source name out)
  configure_file(${source} ${CORVANE_PACKAGING_OUT}/${name} @ONLY)
  execute_process(COMMAND ${GZIP_PROGRAM} -9nf ${CORVANE_PACKAGING_OUT}/${name} COMMAND_ERROR_IS_FATAL ANY)
  set(${out} ${CORVANE_PACKAGING_OUT}/${name}.gz PARENT_SCOPE)
endfunction()
set(VERSION ${CORVANE_BUILD_VERSION})
corvane_gzip(${CMAKE_CURRENT_LIST_DIR}/changelog changelog CORVANE_CHANGELOG)
corvane_gzip(${CMAKE_CURRENT_LIST_DIR}/corvane.1 corvane.1 CORVANE_MAN)
corvane_gzip(${CMAKE_CURRENT_LIST_DIR}/corvane-gateway.1 corvane-gateway.1 CORVANE_GATEWAY_MAN)

install(TARGETS corvane RUNTIME DESTINATION bin COMPONENT agent)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${CMAKE_CURRENT_LIST_DIR}/copyright ${CORVANE_CHANGELOG}
        DESTINATION ${CORVANE_DOC} COMPONENT agent)
install(FILES ${PROJECT_SOURCE_DIR}/config.example.json DESTINATION ${CORVANE_DOC}/examples COMPONENT agent)
install(FILES ${CORVANE_MAN} DESTINATION share/man/man1 COMPONENT agent)
set(PACKAGE corvane)
configure_file(${CMAKE_CURRENT_LIST_DIR}/corvane.lintian-overrides ${CORVANE_PACKAGING_OUT}/corvane/corvane @ONLY)
install(FILES ${CORVANE_PACKAGING_OUT}/corvane/corvane DESTINATION share/lintian/overrides COMPONENT agent)
if(TARGET corvane-gateway)
  install(TARGETS corvane-gateway RUNTIME DESTINATION bin COMPONENT gateway)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${CORVANE_CHANGELOG} DESTINATION ${CORVANE_GATEWAY_DOC}
          COMPONENT gateway)
  install(FILES ${CORVANE_GATEWAY_MAN} DESTINATION share/man/man1 COMPONENT gateway)
  set(PACKAGE corvane-gateway)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/corvane.lintian-overrides
                 ${CORVANE_PACKAGING_OUT}/corvane-gateway/corvane-gateway @ONLY)
  install(FILES ${CORVANE_PACKAGING_OUT}/corvane-gateway/corvane-gateway DESTINATION share/lintian/overrides
          COMPONENT gateway)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvane)
set(CPACK_PACKAGE_VERSION ${CORVANE_BUILD_VERSION})
set(CPACK_PACKAGE_CONTACT "The corvane developers <maintainers@corvane.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL agent)
if(TARGET corvane-gateway)
  list(APPEND CPACK_COMPONENTS_ALL gateway)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_AGENT_PACKAGE_NAME corvane)
set(CPACK_DEBIAN_AGENT_DESCRIPTION "reaches a private service through a gateway
corvane runs beside a private service and opens one outbound WebSocket
connection to a gateway. Over it the gateway has HTTP requests forwarded and
WebSocket, TCP and gRPC sessions relayed to the service: no inbound port and
no VPN. The agent reconnects by itself, can keep itself up to date from a
release manifest, installs itself as a system service and can serve
Prometheus metrics and a readiness probe.")
set(CPACK_DEBIAN_GATEWAY_PACKAGE_NAME corvane-gateway)
set(CPACK_DEBIAN_GATEWAY_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_GATEWAY_DESCRIPTION "development gateway for the corvane agent
corvane-gateway accepts one corvane agent on its agent endpoint and opens
public doors (HTTP/1.1, raw TCP and cleartext HTTP/2 for gRPC clients) whose
requests and sessions it hands to that agent. It serves local end-to-end use,
tests and benchmarks of the agent.")
include(CPack)
