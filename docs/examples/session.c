/* A session with the zavlen client library, as an application runs one:
 *
 *   cc session.c $(pkg-config --cflags --libs zavlen-client) -o session
 *   ./session BROKER CORE PROFILE [NAME=VALUE ...]
 *
 * BROKER is started by the plain launcher (a macOS app uses its own
 * privileged launch with zavlen_session_arguments() instead), with CORE
 * placed beside it as xray in a private directory, as the broker looks for
 * it there. PROFILE is an Xray configuration; NAME=VALUE settings go into
 * the broker's environment. Prints each event of the session on a line of
 * its own (ready, idle), and exits 0 when the profile ran and stopped. */
#define _XOPEN_SOURCE 700
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <zavlen/client.h>

/* The whole file, or NULL. */
static char* readFile(const char* path, size_t* len) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) return NULL;
  size_t cap = 1 << 16, n = 0;
  char* buf = malloc(cap);
  for (size_t got; buf != NULL && (got = fread(buf + n, 1, cap - n, f)) > 0;) {
    n += got;
    if (n == cap) buf = realloc(buf, cap *= 2);
  }
  fclose(f);
  *len = n;
  return buf;
}

/* DIR/broker, a link to BROKER, and DIR/xray, a copy of CORE. */
static int placeCore(const char* dir, const char* broker, const char* core, char* path, size_t size) {
  char xray[4096];
  size_t n = 0;
  char* bytes = readFile(core, &n);
  snprintf(path, size, "%s/broker", dir);
  snprintf(xray, sizeof xray, "%s/xray", dir);
  int fd = bytes == NULL ? -1 : open(xray, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
  int ok = fd >= 0 && write(fd, bytes, n) == (ssize_t)n && close(fd) == 0 && symlink(broker, path) == 0;
  free(bytes);
  return ok;
}

/* The next event that is not a stranger's (another local process that
 * connected to the port: closed, and the wait goes on). */
static zavlen_status next(zavlen_session* s, int64_t deadline, zavlen_event* ev, zavlen_error* err) {
  zavlen_status st;
  while ((st = zavlen_session_next(s, deadline, ev, err)) == ZAVLEN_OK && ev->kind == ZAVLEN_EVENT_STRANGER)
    printf("stranger %d: %s\n", ev->port, ev->text);
  return st;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: session BROKER CORE PROFILE [NAME=VALUE ...]\n");
    return 2;
  }
  char broker[4096], brokerAbs[4096], dir[] = "/tmp/zavlen-example-XXXXXX";
  if (realpath(argv[1], brokerAbs) == NULL || mkdtemp(dir) == NULL ||
      !placeCore(dir, brokerAbs, argv[2], broker, sizeof broker)) {
    perror("session: cannot place the core beside the broker");
    return 1;
  }
  size_t len = 0;
  char* text = readFile(argv[3], &len);
  if (text == NULL) {
    perror(argv[3]);
    return 1;
  }
  /* The profile on one line; its digest goes on the allow-list. */
  char* line = malloc(len + 1);
  size_t lineLen = 0;
  char digest[65];
  zavlen_error err;
  zavlen_compact_json(text, len, line, &lineLen);
  zavlen_sha256_hex(line, lineLen, digest, &err);

  const char* list[] = {digest};
  zavlen_session* s = NULL;
  zavlen_event ev;
  int status = 1;
  if (zavlen_session_open(list, 1, NULL, &s, &err) != ZAVLEN_OK ||
      zavlen_session_spawn(s, broker, (const char* const*)argv + 4, &err) != ZAVLEN_OK)
    goto out;
  /* The broker connects within seconds; lines 1 and 2 within 12 s. */
  if (next(s, zavlen_now() + 10000, &ev, &err) != ZAVLEN_OK || ev.kind != ZAVLEN_EVENT_BROKER ||
      zavlen_session_send_list(s, zavlen_now() + 5000, &err) != ZAVLEN_OK ||
      zavlen_session_send_profile(s, line, lineLen, zavlen_now() + 5000, &err) != ZAVLEN_OK)
    goto out;
  if (next(s, zavlen_now() + 30000, &ev, &err) != ZAVLEN_OK || ev.kind != ZAVLEN_EVENT_READY) goto out;
  printf("ready\n");
  if (zavlen_session_send_stop(s, zavlen_now() + 5000, &err) != ZAVLEN_OK ||
      next(s, zavlen_now() + 30000, &ev, &err) != ZAVLEN_OK || ev.kind != ZAVLEN_EVENT_IDLE)
    goto out;
  printf("idle\n");
  status = 0;
out:
  if (status != 0) fprintf(stderr, "session: %s (%s), event %d\n", err.text, zavlen_status_name(err.status), (int)ev.kind);
  zavlen_close_result r;
  zavlen_session_close(s, zavlen_now() + 25000, &r);  /* the one way out, in every state */
  if (r.killed) fprintf(stderr, "session: the broker did not end by itself and was killed\n");
  char path[4200];
  snprintf(path, sizeof path, "%s/broker", dir);
  unlink(path);
  snprintf(path, sizeof path, "%s/xray", dir);
  unlink(path);
  rmdir(dir);
  free(text);
  free(line);
  return status;
}
