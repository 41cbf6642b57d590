/* Preloaded into one test process (LD_PRELOAD) to drop every n-th RTP
 * datagram it sends (n from ZORVIK_TEST_RTP_DROP_EVERY, 0 or unset: none),
 * as a lossy network would on the way to the peer. Only datagrams whose
 * first bytes read as RTP (version 2, not an RTCP packet type) count, and of
 * those only the payload types listed in ZORVIK_TEST_RTP_DROP_TYPES
 * (comma-separated; unset: all): listing the media types lets their
 * retransmissions through, so every loss is repaired and the session's
 * pictures stay whole while the receiver's counters see the loss. STUN,
 * DTLS, the data channels and RTCP always pass. With
 * ZORVIK_TEST_RTP_DROP_WHILE naming a file, datagrams are lost only while
 * that file exists, so a script can start the loss once its checks are
 * through. With ZORVIK_TEST_RTP_DROP_OTHERS=1 every datagram of a payload type
 * not listed is lost while the loss is on: the retransmissions go too, so
 * each loss stays unrepaired and only a new key frame mends the picture.
 * A dropped datagram is reported as sent, as the network would.
 * A test library, never installed. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

static long dropEvery(void) {
    static long every = -1;
    if (every < 0) {
        const char* text = getenv("ZORVIK_TEST_RTP_DROP_EVERY");
        long n = text ? atol(text) : 0;
        every = n > 0 ? n : 0;
    }
    return every;
}

/* dropped[pt] is 1 for the payload types that lose datagrams. */
static const unsigned char* droppedTypes(void) {
    static unsigned char dropped[128];
    static atomic_int read;
    if (!atomic_load(&read)) {
        const char* text = getenv("ZORVIK_TEST_RTP_DROP_TYPES");
        if (!text || !*text) memset(dropped, 1, sizeof dropped);
        while (text && *text) {
            char* end = NULL;
            long pt = strtol(text, &end, 10);
            if (end == text) break;
            if (pt >= 0 && pt < 128) dropped[pt] = 1;
            text = *end == ',' ? end + 1 : end;
        }
        atomic_store(&read, 1);
    }
    return dropped;
}

/* Whether the loss is on: always, or while the named file exists (looked at
 * every 100 ms at most). */
static int lossOn(void) {
    static const char* path = NULL;
    static atomic_int read, on;
    static atomic_llong lookedAtMS;
    if (!atomic_load(&read)) {
        path = getenv("ZORVIK_TEST_RTP_DROP_WHILE");
        if (path && !*path) path = NULL;
        atomic_store(&read, 1);
    }
    if (!path) return 1;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long ms = (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
    if (ms - atomic_load(&lookedAtMS) >= 100) {
        atomic_store(&on, access(path, F_OK) == 0);
        atomic_store(&lookedAtMS, ms);
    }
    return atomic_load(&on);
}

static int isDatagramSocket(int fd) {
    int type = 0;
    socklen_t size = sizeof type;
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_DGRAM;
}

static int looksLikeRTP(const unsigned char* bytes, size_t length) {
    if (length < 12 || (bytes[0] >> 6) != 2) return 0;
    return !(bytes[1] >= 192 && bytes[1] <= 223); /* RTCP packet types 192..223 */
}

static int dropOthers(void) {
    static int others = -1;
    if (others < 0) {
        const char* text = getenv("ZORVIK_TEST_RTP_DROP_OTHERS");
        others = text && strcmp(text, "1") == 0;
    }
    return others;
}

static atomic_long rtpSeen;

static int dropThis(int fd, const void* first, size_t length) {
    const long every = dropEvery();
    if (!every || !first || !looksLikeRTP(first, length) || !isDatagramSocket(fd)) return 0;
    if (!droppedTypes()[((const unsigned char*)first)[1] & 0x7f]) return dropOthers() && lossOn();
    if (!lossOn()) return 0;
    return (atomic_fetch_add(&rtpSeen, 1) + 1) % every == 0;
}

static size_t total(const struct msghdr* m) {
    size_t n = 0;
    for (size_t i = 0; i < (size_t)m->msg_iovlen; ++i) n += m->msg_iov[i].iov_len;
    return n;
}

static int dropMessage(int fd, const struct msghdr* m) {
    if (!m || m->msg_iovlen < 1 || !m->msg_iov) return 0;
    /* The RTP header sits in the first buffer whenever a sender splits one. */
    return dropThis(fd, m->msg_iov[0].iov_base, m->msg_iov[0].iov_len);
}

typedef ssize_t (*SendTo)(int, const void*, size_t, int, const struct sockaddr*, socklen_t);
typedef ssize_t (*Send)(int, const void*, size_t, int);
typedef ssize_t (*SendMsg)(int, const struct msghdr*, int);
typedef int (*SendMMsg)(int, struct mmsghdr*, unsigned int, int);

ssize_t sendto(int fd, const void* buffer, size_t length, int flags, const struct sockaddr* to, socklen_t toLength) {
    static SendTo real = NULL;
    if (!real) real = (SendTo)dlsym(RTLD_NEXT, "sendto");
    if (dropThis(fd, buffer, length)) return (ssize_t)length;
    return real(fd, buffer, length, flags, to, toLength);
}

ssize_t send(int fd, const void* buffer, size_t length, int flags) {
    static Send real = NULL;
    if (!real) real = (Send)dlsym(RTLD_NEXT, "send");
    if (dropThis(fd, buffer, length)) return (ssize_t)length;
    return real(fd, buffer, length, flags);
}

ssize_t sendmsg(int fd, const struct msghdr* message, int flags) {
    static SendMsg real = NULL;
    if (!real) real = (SendMsg)dlsym(RTLD_NEXT, "sendmsg");
    if (dropMessage(fd, message)) return (ssize_t)total(message);
    return real(fd, message, flags);
}

int sendmmsg(int fd, struct mmsghdr* messages, unsigned int count, int flags) {
    static SendMMsg real = NULL;
    if (!real) real = (SendMMsg)dlsym(RTLD_NEXT, "sendmmsg");
    if (!dropEvery() || !messages) return real(fd, messages, count, flags);
    /* One at a time, so a dropped message in the middle leaves the rest in order. */
    for (unsigned int i = 0; i < count; ++i) {
        if (dropMessage(fd, &messages[i].msg_hdr)) {
            messages[i].msg_len = (unsigned int)total(&messages[i].msg_hdr);
            continue;
        }
        const int sent = real(fd, &messages[i], 1, flags);
        if (sent < 0) return i ? (int)i : -1;
        if (sent == 0) return (int)i;
    }
    return (int)count;
}
