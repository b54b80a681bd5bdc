/*
 * zavlen client: the controlling application's side of the broker and the
 * probe, as a C library.
 *
 * Plain C11; the same header compiles as C++. Everything a controller owes
 * the two programs is done here once: the listener on 127.0.0.1 and the
 * stranger-proof accept of the broker's connection, the ticket, the list
 * line and its commitment, the arguments of the launch, the handshake, the
 * session's states, the probe's requests and the reading of its answers.
 *
 * Conventions
 *
 *  - Failures are values. Every call that can fail returns a zavlen_status
 *    and, when `err` is not NULL, fills it with that status, the errno of a
 *    failed system call (0 otherwise) and a short text in English. Nothing
 *    is printed, nothing is thrown, no signal handler is installed and no
 *    global state is kept: two sessions are independent.
 *  - Time is absolute. Every wait takes a deadline: milliseconds on the
 *    library's monotonic clock (zavlen_now()). ZAVLEN_NO_DEADLINE waits as
 *    long as it takes; a deadline already past (0, say) only looks at what
 *    is there and returns ZAVLEN_ERR_TIMEOUT when nothing is.
 *  - Cancellation: every wait also ends, with ZAVLEN_ERR_CANCELLED, as soon
 *    as the cancel descriptor given for it (a pipe's read end, an eventfd;
 *    -1 for none) is readable. The library never reads it: write a byte to
 *    cancel every wait that watches it, now and later.
 *  - Threads: a session (and a result set) is used from one thread at a
 *    time; different sessions may be used from different threads at once.
 *    The library starts no thread. For a run loop, watch zavlen_session_fd()
 *    for reading, and call zavlen_session_next() with a past deadline when
 *    it is readable or when the time of zavlen_session_wake() has come.
 *  - Children: the library collects only the processes it started (the
 *    broker of zavlen_session_spawn() and the probe), each by its own
 *    process id; a process-wide waitpid(-1) or SIGCHLD set to SIG_IGN in
 *    the application takes that from it.
 *  - Strings are NUL-terminated UTF-8 unless a length is given. What the
 *    library returns stays valid until the object it came from is closed.
 */
#ifndef ZAVLEN_CLIENT_H
#define ZAVLEN_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------- errors */

typedef enum zavlen_status {
  ZAVLEN_OK = 0,
  ZAVLEN_ERR_INPUT = 1,     /* what was given breaks a rule; nothing was done */
  ZAVLEN_ERR_STATE = 2,     /* the call does not belong in the session's state */
  ZAVLEN_ERR_SYSTEM = 3,    /* a system call failed (sys_errno tells which way) */
  ZAVLEN_ERR_GONE = 4,      /* the peer closed or ended, or answered nonsense */
  ZAVLEN_ERR_TIMEOUT = 5,   /* the deadline passed first */
  ZAVLEN_ERR_CANCELLED = 6, /* the cancel descriptor became readable first */
  ZAVLEN_ERR_REFUSED = 7,   /* the probe printed nothing: it rejected the request */
  ZAVLEN_ERR_MEMORY = 8     /* out of memory */
} zavlen_status;

#define ZAVLEN_TEXT_BYTES 256

typedef struct zavlen_error {
  zavlen_status status;
  int sys_errno;                 /* for ZAVLEN_ERR_SYSTEM, else 0 */
  char text[ZAVLEN_TEXT_BYTES];  /* what failed, in words; NUL-terminated */
} zavlen_error;

/* A fixed name for a status ("ok", "input", "state", "system", "gone",
 * "timeout", "cancelled", "refused", "memory"; "unknown" otherwise). */
const char* zavlen_status_name(zavlen_status status);

/* ------------------------------------------------------------------ time */

#define ZAVLEN_NO_DEADLINE INT64_MAX

/* Milliseconds on the monotonic clock every deadline of the library is
 * read on (it does not jump with the wall clock). */
int64_t zavlen_now(void);

/* ---------------------------------------------------------------- limits */

/* The programs' own limits, taken from the definitions the programs are
 * built from, and the library's bounds. Durations in milliseconds. */
typedef enum zavlen_limit {
  ZAVLEN_LIMIT_LIST_ENTRIES = 1,   /* most digests on the allow-list (duplicates count) */
  ZAVLEN_LIMIT_LIST_BYTES = 2,     /* the list line without its newline */
  ZAVLEN_LIMIT_PROFILE_BYTES = 3,  /* a profile line without its newline */
  ZAVLEN_LIMIT_CONNECT_MS = 4,     /* the broker's one connection attempt */
  ZAVLEN_LIMIT_HANDSHAKE_MS = 5,   /* the broker's bound for lines 1 and 2 */
  ZAVLEN_LIMIT_START_MS = 6,       /* the core's start line after a profile */
  ZAVLEN_LIMIT_KILL_AFTER_MS = 7,  /* SIGKILL after SIGTERM, for the core */
  ZAVLEN_LIMIT_TARGETS = 8,        /* most targets of a measure request */
  ZAVLEN_LIMIT_REQUEST_BYTES = 9,  /* a measure request, a final newline included */
  ZAVLEN_LIMIT_ID_BYTES = 10,      /* the longest target id */
  ZAVLEN_LIMIT_PROBE_MS = 11,      /* all measuring ends this long after the start */
  ZAVLEN_LIMIT_TARGET_MS = 12,     /* one target's budget: resolution and connects */
  ZAVLEN_LIMIT_MIN_WORKERS = 13,
  ZAVLEN_LIMIT_DEFAULT_WORKERS = 14,
  ZAVLEN_LIMIT_MAX_WORKERS = 15,
  ZAVLEN_LIMIT_PROBE_WAIT_MS = 16,     /* a deadline for a probe call: twice PROBE_MS */
  ZAVLEN_LIMIT_PROBE_OUTPUT_BYTES = 17, /* the most of a probe's answer that is read */
  ZAVLEN_LIMIT_PEER_MS = 18,       /* each connection's time to show line 1 */
  ZAVLEN_LIMIT_PEERS = 19          /* unproven connections held at once at most */
} zavlen_limit;

/* The value of a limit; -1 for a number that names none. */
int64_t zavlen_limit_value(zavlen_limit which);

/* --------------------------------------------------------------- helpers */

/* The SHA-256 of `n` bytes as 64 lower-case hex digits and a NUL in `out`. */
zavlen_status zavlen_sha256_hex(const void* data, size_t n, char out[65], zavlen_error* err);

/* A JSON document with every whitespace byte outside strings removed, so
 * that a profile fits on one line; nothing else changes. `out` has room for
 * `n` bytes (the result is never longer); `*out_len` gets its length. A
 * profile's digest is the digest of this line. Cannot fail. */
void zavlen_compact_json(const char* text, size_t n, char* out, size_t* out_len);

/* -------------------------------------------------------------- sessions */

typedef struct zavlen_session zavlen_session;

typedef enum zavlen_state {
  ZAVLEN_STATE_WAITING = 0,  /* listening; no connection has shown the ticket digest */
  ZAVLEN_STATE_PROVED = 1,   /* the broker's connection is known; the list goes next */
  ZAVLEN_STATE_IDLE = 2,     /* the list was sent, or a run ended */
  ZAVLEN_STATE_RUNNING = 3,  /* a profile was sent */
  ZAVLEN_STATE_STOPPING = 4, /* "stop" was sent; "idle" follows */
  ZAVLEN_STATE_ENDED = 5     /* the channel closed or the broker ended: only the close is left */
} zavlen_state;

typedef struct zavlen_session_options {
  size_t size;               /* sizeof(zavlen_session_options); set by _init */
  int cancel_fd;             /* ends every wait of the session when readable; -1: none */
  const char* ticket_parent; /* where the private ticket directory is made; NULL: $TMPDIR or /tmp */
} zavlen_session_options;

/* Defaults: no cancel descriptor, the ticket under $TMPDIR or /tmp. */
void zavlen_session_options_init(zavlen_session_options* options);

/* Opens a session for an allow-list of `count` profile digests (1 to
 * ZAVLEN_LIMIT_LIST_ENTRIES, each 64 lower-case hex digits, the list line at
 * most ZAVLEN_LIMIT_LIST_BYTES): builds the list line and its commitment,
 * writes the ticket (a file of mode 0600 in a fresh directory of mode 0700)
 * and listens on a free port of 127.0.0.1. Nothing is started: launch the
 * broker with zavlen_session_arguments() (or zavlen_session_spawn()).
 * `options` may be NULL. On success `*out` is a session in the WAITING
 * state, to be given to zavlen_session_close() in the end. */
zavlen_status zavlen_session_open(const char* const* digests, size_t count, const zavlen_session_options* options,
                                  zavlen_session** out, zavlen_error* err);

/* The broker's three arguments, in this order, for the application's own
 * privileged launch: `broker PORT TICKET COMMITMENT`. The broker must be
 * started by its absolute path, with the environment PATH=/usr/bin:/bin:
 * /usr/sbin:/sbin and nothing of the application's, within a few seconds
 * (it connects once, ZAVLEN_LIMIT_CONNECT_MS). The strings stay valid until
 * the close. */
typedef struct zavlen_arguments {
  const char* port;        /* decimal */
  const char* ticket_path; /* absolute */
  const char* commitment;  /* 64 hex digits: the SHA-256 of the list line */
} zavlen_arguments;
void zavlen_session_arguments(const zavlen_session* session, zavlen_arguments* out);

/* The list line (the compact JSON array of the digests), for inspection. */
const char* zavlen_session_list_line(const zavlen_session* session);

/* The plain launcher, for Linux and tests (a shipping macOS app launches
 * the root broker its own way): starts `broker_path PORT TICKET COMMITMENT`
 * as a child of this process, in a process group of its own (a terminal's
 * Ctrl-C does not reach it; the close can end the whole group), in "/", with only
 * descriptors 0, 1 and 2 (the null device), every signal at its default
 * and none blocked. Its whole environment is PATH=/usr/bin:/bin:/usr/sbin:
 * /sbin followed by `env` (NULL or a NULL-terminated list of NAME=VALUE
 * entries; a PATH entry replaces the fixed one). The session then reports
 * the broker's exit (ZAVLEN_EVENT_EXIT), and the close ends and collects
 * it. Only in the WAITING state, once. */
zavlen_status zavlen_session_spawn(zavlen_session* session, const char* broker_path, const char* const* env,
                                   zavlen_error* err);

/* The process id of the broker zavlen_session_spawn() started; -1 without. */
int64_t zavlen_session_broker_pid(const zavlen_session* session);

zavlen_state zavlen_session_state(const zavlen_session* session);

typedef enum zavlen_event_kind {
  /* A connection that was not the broker was closed: it sent a line 1 that
   * is not the ticket digest (wrong = 1), or nothing complete in time,
   * or it closed; `port` is its source port, `text` says why. */
  ZAVLEN_EVENT_STRANGER = 1,
  /* A connection showed the ticket digest: it is the broker (`port`). The
   * listener and the ticket are gone; the state is PROVED. */
  ZAVLEN_EVENT_BROKER = 2,
  /* "ready": the core runs and the DNS override is in place. */
  ZAVLEN_EVENT_READY = 3,
  /* "idle": the run has ended (after "stop", or by itself, or the profile
   * did not start); the state is IDLE. */
  ZAVLEN_EVENT_IDLE = 4,
  /* Any other line from the broker (`text` holds its start): the broker
   * never sends one; treat it as a fault and close. */
  ZAVLEN_EVENT_LINE = 5,
  /* The broker closed the control channel: the state is ENDED. After the
   * list or a profile without any answer, the broker refused it. */
  ZAVLEN_EVENT_CLOSED = 6,
  /* The broker that zavlen_session_spawn() started has ended
   * (`exit_status`: its exit status, or minus the signal that ended it):
   * the state is ENDED. */
  ZAVLEN_EVENT_EXIT = 7
} zavlen_event_kind;

typedef struct zavlen_event {
  zavlen_event_kind kind;
  int port;                      /* STRANGER, BROKER */
  int wrong;                     /* STRANGER: it sent a line 1 that is not the digest */
  int exit_status;               /* EXIT */
  size_t text_len;               /* bytes in text, not counting the NUL */
  char text[ZAVLEN_TEXT_BYTES];  /* STRANGER: why; LINE: the line's first bytes (may hold any byte) */
} zavlen_event;

/* Waits until the next event and stores it in `*event`; one event per
 * call. In the WAITING state it accepts connections, gives each
 * ZAVLEN_LIMIT_PEER_MS to send line 1 and closes every one that does not
 * send the ticket digest (at most ZAVLEN_LIMIT_PEERS held at once: a new
 * one beyond that closes the oldest), so that no other local process can
 * take the broker's place; afterwards it reads the broker's lines. A
 * timeout or a cancel changes nothing: the next call goes on where this one
 * stopped (give up by closing). ZAVLEN_ERR_STATE in the ENDED state, after
 * its last event. */
zavlen_status zavlen_session_next(zavlen_session* session, int64_t deadline, zavlen_event* event,
                                  zavlen_error* err);

/* Line 2, the list line: only in the PROVED state, then IDLE. The broker
 * checks it against the commitment; it answers nothing, and a refusal
 * closes the channel. Waits (within the deadline) only while the socket is
 * full. ZAVLEN_ERR_GONE (state ENDED) when the broker has closed. */
zavlen_status zavlen_session_send_list(zavlen_session* session, int64_t deadline, zavlen_error* err);

/* A profile line (`len` bytes, no newline, at most
 * ZAVLEN_LIMIT_PROFILE_BYTES, not "stop"): only in the IDLE state, then
 * RUNNING. "ready" follows when the core started (within
 * ZAVLEN_LIMIT_START_MS and the DNS confirmation), "idle" when it did not. */
zavlen_status zavlen_session_send_profile(zavlen_session* session, const char* line, size_t len, int64_t deadline,
                                          zavlen_error* err);

/* "stop": only in the RUNNING state, then STOPPING until "idle". */
zavlen_status zavlen_session_send_stop(zavlen_session* session, int64_t deadline, zavlen_error* err);

/* A descriptor that is readable whenever zavlen_session_next() has
 * something to read (a connection, a line, the channel's end, the spawned
 * broker's exit). Owned by the session; do not read or close it. */
int zavlen_session_fd(const zavlen_session* session);

/* The latest time at which zavlen_session_next() must be called even if
 * the descriptor did not become readable (a connection's time for line 1
 * runs out); ZAVLEN_NO_DEADLINE when there is none. */
int64_t zavlen_session_wake(const zavlen_session* session);

typedef struct zavlen_close_result {
  int had_broker;   /* zavlen_session_spawn() had started one */
  int exited;       /* it was collected: exit_status holds its end */
  int exit_status;  /* its exit status, or minus the signal that ended it */
  int killed;       /* it had to be killed (SIGKILL) after the grace deadline */
} zavlen_close_result;

/* The one way out, in every state; frees the session. Closes the channel
 * (the broker stops a run, removes its DNS override and ends by itself),
 * the listener and every connection, and removes the ticket and its
 * directory. A broker of zavlen_session_spawn() that never proved itself
 * gets SIGTERM; the close waits until `grace_deadline` (or the cancel
 * descriptor) for it to end, then kills and collects it. A broker the
 * application launched is not waited for: it ends by itself once the
 * channel is closed. `result` may be NULL. NULL `session` does nothing. */
void zavlen_session_close(zavlen_session* session, int64_t grace_deadline, zavlen_close_result* result);

/* ----------------------------------------------------------------- probe */

typedef struct zavlen_probe_options {
  size_t size;                /* sizeof(zavlen_probe_options); set by _init */
  int cancel_fd;              /* ends the wait when readable (the probe is then ended); -1: none */
  const char* const* wrapper; /* NULL, or a NULL-terminated argv run in front of the
                                 probe's (its first entry an absolute path), such as
                                 a Linux test's /usr/sbin/ip netns exec NAME */
} zavlen_probe_options;

void zavlen_probe_options_init(zavlen_probe_options* options);

/* `probe route`: `*index` gets the index of the interface that carries the
 * default IPv4 route (0: no physical interface does). The probe runs with
 * the environment PATH=/usr/bin:/bin:/usr/sbin:/sbin only, in a process
 * group of its own, which is killed before the probe is collected; its
 * answer is read within the deadline (ZAVLEN_LIMIT_PROBE_WAIT_MS from now
 * is enough) and ZAVLEN_LIMIT_PROBE_OUTPUT_BYTES. `options` may be NULL. */
zavlen_status zavlen_probe_route(const char* probe_path, const zavlen_probe_options* options, int64_t deadline,
                                 int64_t* index, zavlen_error* err);

typedef struct zavlen_target {
  const char* id;   /* 1 to ZAVLEN_LIMIT_ID_BYTES bytes of valid UTF-8; distinct */
  const char* host; /* a host name or a dotted-decimal IPv4 address: 1 to 253 bytes of
                       ASCII letters, digits, '.', '-' and '_' (no port, no space) */
  int port;         /* 1 to 65535 */
} zavlen_target;

typedef enum zavlen_measured {
  ZAVLEN_MEASURED = 0,     /* ms holds the connect time */
  ZAVLEN_NOT_MEASURED = 1, /* null: not public, unresolved, refused, silent, or out of time */
  ZAVLEN_NOT_ADMITTED = 2  /* the probe left the id out of its answer */
} zavlen_measured;

typedef struct zavlen_measurement {
  const char* id;           /* the target's id, as given */
  zavlen_measured measured;
  int64_t ms;               /* for ZAVLEN_MEASURED */
} zavlen_measurement;

typedef struct zavlen_results zavlen_results;

/* `probe measure` over `count` targets (1 to ZAVLEN_LIMIT_TARGETS) through
 * interface `index`, `workers` of them at once (0: the probe's default;
 * else ZAVLEN_LIMIT_MIN_WORKERS to ZAVLEN_LIMIT_MAX_WORKERS). The targets
 * are checked before anything starts (ZAVLEN_ERR_INPUT names the first
 * that breaks a rule), so that the probe never rejects the whole request
 * for one of them. The probe answers within ZAVLEN_LIMIT_PROBE_MS; a
 * deadline of ZAVLEN_LIMIT_PROBE_WAIT_MS from now leaves room. On success
 * `*out` holds one measurement per target, in the order given; free it with
 * zavlen_results_free(). ZAVLEN_ERR_REFUSED when the probe printed nothing;
 * ZAVLEN_ERR_GONE when it printed something else than an answer. */
zavlen_status zavlen_probe_measure(const char* probe_path, const zavlen_probe_options* options, int64_t index,
                                   const zavlen_target* targets, size_t count, int workers, int64_t deadline,
                                   zavlen_results** out, zavlen_error* err);

size_t zavlen_results_count(const zavlen_results* results);
/* The i-th measurement (i below the count), or NULL. */
const zavlen_measurement* zavlen_results_at(const zavlen_results* results, size_t i);
void zavlen_results_free(zavlen_results* results);

#ifdef __cplusplus
}
#endif

#endif /* ZAVLEN_CLIENT_H */
