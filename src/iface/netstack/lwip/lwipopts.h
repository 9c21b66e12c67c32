/* lwIP options of the netstack mode's stack. lwIP is built from Debian's own
 * source package with these (cmake/lwip.cmake); Debian's library keeps a
 * 64 KiB TCP window, which caps a tunnel at that window per internal round
 * trip. The protocol set is Debian's; what differs is said below. */
#ifndef SL_LWIPOPTS_H
#define SL_LWIPOPTS_H

#define NO_SYS 0
/* Raw API only, under the core lock, from any thread. */
#define LWIP_TCPIP_CORE_LOCKING 1
#define LWIP_SOCKET 0
#define LWIP_NETCONN 0
#define LWIP_NETIF_API 0

#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#define MEM_USE_POOLS 0
#if defined __LP64__
#define MEM_ALIGNMENT 8
#else
#define MEM_ALIGNMENT 4
#endif
#define LWIP_NETIF_TX_SINGLE_PBUF 1
#define LWIP_RANDOMIZE_INITIAL_LOCAL_PORTS 1

/* The stack has no link layer: packets come from and go to WireGuard. */
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define LWIP_NETIF_LOOPBACK 1
#define LWIP_HAVE_LOOPIF 0
/* Nothing is routed between the stack's interfaces: each is one client's
 * tunnel end. */
#define IP_FORWARD 0
#define LWIP_IPV6_FORWARD 0

#define LWIP_IPV4 1
#define LWIP_IPV6 1
#define LWIP_ICMP 1
#define LWIP_ICMP6 1
#define LWIP_IGMP 1
#define LWIP_IPV6_MLD 1
#define MEMP_NUM_MLD6_GROUP 16
#define LWIP_IPV6_NUM_ADDRESSES 6
#define LWIP_IPV6_DUP_DETECT_ATTEMPTS 1
#define LWIP_IPV6_SEND_ROUTER_SOLICIT 1
#define LWIP_IPV6_AUTOCONFIG 1
#define LWIP_RAW 1
#define LWIP_UDP 1
#define LWIP_UDPLITE 1
#define LWIP_TCP 1
#define LWIP_DNS 0
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_TCP_KEEPALIVE 1
#define SO_REUSE 1

/* TCP for a tunnel with a short internal round trip and no loss but what a
 * full queue drops: windows of 2 MiB (scaled), send buffers to match, and
 * timers of 10 ms instead of lwIP's 250 ms, so that a lost segment is
 * retransmitted after tens of milliseconds, not a second (lwIP recovers one
 * loss per round trip at most; more wait for the timer). The timers run
 * only while connections are open. */
#define TCP_MSS 1460
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 7
#define TCP_WND (2 * 1024 * 1024)
#define TCP_SND_BUF (2 * 1024 * 1024)
#define TCP_SND_QUEUELEN (2 * TCP_SND_BUF / 536)
#define MEMP_NUM_TCP_SEG TCP_SND_QUEUELEN
#define TCP_SNDLOWAT 0x8000
#define TCP_SNDQUEUELOWAT (TCP_SND_QUEUELEN / 4)
#define TCP_TMR_INTERVAL 10
#define TCP_QUEUE_OOSEQ 1
#define LWIP_TCP_SACK_OUT 1
#define LWIP_TCP_MAX_SACK_NUM 4

/* Decrypted packets were authenticated by WireGuard, as the kernel's
 * WireGuard treats them too: their checksums are not checked again. Ours
 * are still computed for the peer. */
#define CHECKSUM_CHECK_IP 0
#define CHECKSUM_CHECK_UDP 0
#define CHECKSUM_CHECK_TCP 0
#define CHECKSUM_CHECK_ICMP 0
#define CHECKSUM_CHECK_ICMP6 0
#define LWIP_CHECKSUM_ON_COPY 1
/* The non-inverted sum in memory order, as lwIP's own (chksum.cpp). */
#ifdef __cplusplus
extern "C" {
#endif
unsigned short sl_lwip_chksum(const void* data, int len);
#ifdef __cplusplus
}
#endif
#define LWIP_CHKSUM sl_lwip_chksum

#define LWIP_STATS 0
#define LWIP_STATS_DISPLAY 0
#define LWIP_NOASSERT_ON_ERROR 1

#if !NO_SYS
#ifdef __cplusplus
extern "C" {
#endif
void sys_check_core_locking(void);
void sys_mark_tcpip_thread(void);
void sys_lock_tcpip_core(void);
void sys_unlock_tcpip_core(void);
#ifdef __cplusplus
}
#endif
#define LWIP_ASSERT_CORE_LOCKED() sys_check_core_locking()
#define LWIP_MARK_TCPIP_THREAD() sys_mark_tcpip_thread()
#define LOCK_TCPIP_CORE() sys_lock_tcpip_core()
#define UNLOCK_TCPIP_CORE() sys_unlock_tcpip_core()
#endif

#endif /* SL_LWIPOPTS_H */
