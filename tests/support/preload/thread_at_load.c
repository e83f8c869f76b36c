/* A library that starts a thread as it is loaded, with every signal
   unblocked, as some toolkits do: a signal sent to the process may then be
   taken by this thread rather than by one of the program's own. */
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

static void* idleForever(void* arg) {
  (void)arg;
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, 0);
  for (;;) pause();
  return 0;
}

__attribute__((constructor)) static void startAtLoad(void) {
  pthread_t t;
  if (pthread_create(&t, 0, idleForever, 0) == 0) pthread_detach(t);
}
