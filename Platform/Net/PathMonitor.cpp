#include "Platform/Net/PathMonitor.h"
#include <atomic>
#include <filesystem>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace Platform::Net {

const char* statusName(NetworkPath::Status status) {
    switch (status) {
    case NetworkPath::Status::satisfied: return "satisfied";
    case NetworkPath::Status::unsatisfied: return "unsatisfied";
    case NetworkPath::Status::requiresConnection: return "requiresConnection";
    }
    return "unsatisfied";
}

NetworkPath PathMonitor::current() {
    NetworkPath path;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return path;
    for (auto* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || !(a->ifa_flags & IFF_UP) || !(a->ifa_flags & IFF_RUNNING) || (a->ifa_flags & IFF_LOOPBACK)) continue;
        int family = a->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        path.status = NetworkPath::Status::satisfied;
        std::string name = a->ifa_name;
        std::error_code ec;
        bool wireless = std::filesystem::exists("/sys/class/net/" + name + "/wireless", ec);
        bool cellular = name.rfind("wwan", 0) == 0 || name.rfind("rmnet", 0) == 0;
        bool ether = !wireless && !cellular && std::filesystem::exists("/sys/class/net/" + name + "/device", ec);
        path.usesWiFi |= wireless;
        path.usesCellular |= cellular;
        path.usesWiredEthernet |= ether;
    }
    freeifaddrs(list);
    path.isExpensive = path.usesCellular;
    return path;
}

struct PathMonitor::Impl {
    int fd = -1;
    int wake[2] = {-1, -1};
    Handler handler;
    std::thread thread;

    void run() {
        pthread_setname_np(pthread_self(), "Zorvik.peer.pat");
        handler(current());
        char buf[8192];
        for (;;) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents) return;
            if (!(fds[0].revents & POLLIN)) continue;
            bool changed = false;
            ssize_t n;
            while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
                for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, size_t(n)); h = NLMSG_NEXT(h, n)) {
                    if (h->nlmsg_type == RTM_NEWLINK || h->nlmsg_type == RTM_DELLINK || h->nlmsg_type == RTM_NEWADDR ||
                        h->nlmsg_type == RTM_DELADDR || h->nlmsg_type == RTM_NEWROUTE || h->nlmsg_type == RTM_DELROUTE)
                        changed = true;
                }
            }
            if (changed) handler(current());
        }
    }
    ~Impl() {
        if (wake[1] >= 0) {
            char c = 1;
            (void)!write(wake[1], &c, 1);
        }
        if (thread.joinable()) thread.join();
        for (int f : {fd, wake[0], wake[1]})
            if (f >= 0) ::close(f);
    }
};

std::unique_ptr<PathMonitor> PathMonitor::start(Handler handler) {
    auto impl = std::make_unique<Impl>();
    impl->handler = std::move(handler);
    impl->fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (impl->fd < 0 || pipe2(impl->wake, O_CLOEXEC) != 0) return nullptr;
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (bind(impl->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return nullptr;
    impl->thread = std::thread([p = impl.get()] { p->run(); });
    return std::unique_ptr<PathMonitor>(new PathMonitor(std::move(impl)));
}

PathMonitor::PathMonitor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PathMonitor::~PathMonitor() = default;

} // namespace Platform::Net
