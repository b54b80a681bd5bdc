/* The header as plain C: every type and function is declared, and a call
 * of each kind links. Exit status 0 when the limits are there. */
#include <stdio.h>
#include <zavlen/client.h>

int main(void) {
  zavlen_error err;
  char digest[65];
  zavlen_session_options o;
  zavlen_session_options_init(&o);
  if (zavlen_sha256_hex("", 0, digest, &err) != ZAVLEN_OK) return 1;
  if (zavlen_limit_value(ZAVLEN_LIMIT_TARGETS) != 500 || zavlen_limit_value((zavlen_limit)999) != -1) return 1;
  if (zavlen_now() <= 0) return 1;
  printf("%s %s\n", zavlen_status_name(ZAVLEN_ERR_TIMEOUT), digest);
  return 0;
}
