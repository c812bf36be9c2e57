// The system headers that declare sockets and socket addresses (sockaddr_in6, htons,
// if_nametoindex, getaddrinfo), for code shared by every host. Only the include lines differ.
#pragma once

#ifdef _WIN32
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on
#else
#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif
