# lwIP for the netstack mode, compiled with our options
# (src/iface/netstack/lwip/lwipopts.h) from Debian's own source package,
# which scripts/fetch-lwip.sh fetches into the build tree at configure time.
# Where that cannot be fetched, Debian's packaged library (64 KiB TCP
# window) stands in, with a warning. The target is sl_lwip either way.
option(SL_LWIP_FROM_SOURCE "build lwIP from Debian's source package with the project's options" ON)
set(SL_LWIP_DIR "${CMAKE_BINARY_DIR}/_deps/lwip" CACHE PATH "where Debian's lwip source package is unpacked")

if(SL_LWIP_FROM_SOURCE AND NOT EXISTS "${SL_LWIP_DIR}/src/src/include/lwip/opt.h")
  message(STATUS "Fetching Debian's lwip source package into ${SL_LWIP_DIR}")
  execute_process(COMMAND bash "${PROJECT_SOURCE_DIR}/scripts/fetch-lwip.sh" "${SL_LWIP_DIR}"
                  RESULT_VARIABLE lwip_fetch_rc)
endif()

if(SL_LWIP_FROM_SOURCE AND EXISTS "${SL_LWIP_DIR}/src/src/include/lwip/opt.h")
  set(lw "${SL_LWIP_DIR}/src")
  set(sl_lwip_sources)
  foreach(f
      core/init.c core/def.c core/inet_chksum.c core/ip.c core/mem.c core/memp.c core/netif.c core/pbuf.c
      core/raw.c core/stats.c core/sys.c core/tcp.c core/tcp_in.c core/tcp_out.c core/timeouts.c core/udp.c
      core/ipv4/icmp.c core/ipv4/igmp.c core/ipv4/ip4.c core/ipv4/ip4_addr.c core/ipv4/ip4_frag.c
      core/ipv6/icmp6.c core/ipv6/inet6.c core/ipv6/ip6.c core/ipv6/ip6_addr.c core/ipv6/ip6_frag.c
      core/ipv6/mld6.c core/ipv6/nd6.c
      api/err.c api/tcpip.c)
    list(APPEND sl_lwip_sources "${lw}/src/${f}")
  endforeach()
  # Debian's port: pthread-based sys_arch with the core lock.
  list(APPEND sl_lwip_sources "${lw}/port/sys_arch.c")
  add_library(sl_lwip STATIC ${sl_lwip_sources} "${PROJECT_SOURCE_DIR}/src/iface/netstack/lwip/chksum.cpp")
  # Our options first: the port directory holds Debian's lwipopts.h.
  target_include_directories(sl_lwip SYSTEM PUBLIC
    "${PROJECT_SOURCE_DIR}/src/iface/netstack/lwip" "${lw}/src/include" "${lw}/port/include")
  target_compile_options(sl_lwip PRIVATE -w)
  target_link_libraries(sl_lwip PUBLIC Threads::Threads PRIVATE sl_core)
  set_target_properties(sl_lwip PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_compile_definitions(sl_lwip PUBLIC SL_LWIP_OWN_OPTIONS=1)
else()
  if(SL_LWIP_FROM_SOURCE)
    message(WARNING "Debian's lwip source package could not be fetched: using the packaged lwIP "
                    "(64 KiB TCP window, slower netstack mode)")
  endif()
  pkg_check_modules(LWIP REQUIRED IMPORTED_TARGET lwip)
  add_library(sl_lwip INTERFACE)
  target_link_libraries(sl_lwip INTERFACE PkgConfig::LWIP)
endif()
