/* velmar_child_report: a stand-in for any program the launcher starts (the game client, a browser, a file
 * manager). It appends one JSON line to the file VELMAR_CHILD_REPORT names, saying what it was given:
 *   {"pid":N,"argv":[...],"fds":{"0":"/dev/pts/1",...},"SigIgn":"0000000000000000","SigBlk":"0000000000000000"}
 * Written in C and reading nothing else first, so that what it lists is what it inherited. */
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static char out[1 << 16];
static size_t used;

static void put(const char* s) {
    size_t n = strlen(s);
    if (used + n < sizeof out) {
        memcpy(out + used, s, n);
        used += n;
    }
}

static void put_text(const char* s) {
    put("\"");
    for (; *s; ++s) {
        char one[8];
        unsigned char c = (unsigned char)*s;
        if (c == '"' || c == '\\') {
            snprintf(one, sizeof one, "\\%c", c);
        } else if (c < 0x20) {
            snprintf(one, sizeof one, "\\u%04x", c);
        } else {
            one[0] = (char)c;
            one[1] = '\0';
        }
        put(one);
    }
    put("\"");
}

/* The value of a "Name:\tvalue" line of /proc/self/status, or "?" */
static void put_status(const char* status, const char* name) {
    char key[32];
    snprintf(key, sizeof key, "\n%s:\t", name);
    const char* at = strstr(status, key);
    char value[64] = "?";
    if (at) {
        at += strlen(key);
        size_t n = strcspn(at, "\n");
        if (n >= sizeof value) n = sizeof value - 1;
        memcpy(value, at, n);
        value[n] = '\0';
    }
    put(",");
    put_text(name);
    put(":");
    put_text(value);
}

int main(int argc, char** argv) {
    char pid[32];
    snprintf(pid, sizeof pid, "{\"pid\":%ld,", (long)getpid());
    put(pid);
    put("\"argv\":[");
    for (int i = 1; i < argc; ++i) {
        if (i > 1) put(",");
        put_text(argv[i]);
    }
    put("],\"fds\":{");
    DIR* fds = opendir("/proc/self/fd");
    int first = 1;
    if (fds) {
        struct dirent* e;
        while ((e = readdir(fds)) != NULL) {
            if (e->d_name[0] == '.' || atoi(e->d_name) == dirfd(fds)) continue;
            char link[sizeof "/proc/self/fd/" + sizeof e->d_name], target[4096];
            snprintf(link, sizeof link, "/proc/self/fd/%s", e->d_name);
            ssize_t n = readlink(link, target, sizeof target - 1);
            if (n < 0) continue;
            target[n] = '\0';
            if (!first) put(",");
            first = 0;
            put_text(e->d_name);
            put(":");
            put_text(target);
        }
        closedir(fds);
    }
    put("}");

    static char status[16384];
    status[0] = '\n';
    int sfd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    ssize_t got = sfd >= 0 ? read(sfd, status + 1, sizeof status - 2) : -1;
    status[got > 0 ? got + 1 : 1] = '\0';
    if (sfd >= 0) close(sfd);
    put_status(status, "SigIgn");
    put_status(status, "SigBlk");
    put("}\n");

    const char* report = getenv("VELMAR_CHILD_REPORT");
    if (!report) return 2;
    int fd = open(report, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return 3;
    int ok = write(fd, out, used) == (ssize_t)used;
    close(fd);
    return ok ? 0 : 4;
}
