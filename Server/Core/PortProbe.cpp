/*
 * Tests a UDP port by binding a short-lived socket to it on all local IPv4 addresses; when no
 * socket can be created, the port counts as not free.
 */
#include "Server/Core/PortProbe.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Korvix
{

bool IsUdpPortFree(unsigned short port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        return false;
    }
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return bound;
}

} // namespace Korvix
