/* Stands between the app and Debian's SDL2 in the release check under qemu: the app
 * opens "libSDL2-2.0.so.0", finds this library there, and binds every function but
 * SDL_PollEvent and SDL_RenderPresent to the real SDL2, which this library needs.
 * Once the app has shown a frame, SDL_PollEvent hands it a window close request, which
 * the app reads as Back, as if the user had pressed it. Each frame shown is said on
 * standard error, so the check can tell that the app drew before it ended. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

enum { kQuit = 0x100 };

static int frames;
static int backSent;

typedef int (*PollEvent)(void*);
typedef void (*RenderPresent)(void*);

void SDL_RenderPresent(void* renderer) {
  static RenderPresent real;
  if (real == NULL) real = (RenderPresent)dlsym(RTLD_NEXT, "SDL_RenderPresent");
  real(renderer);
  fprintf(stderr, "sdl_back: frame %d shown\n", ++frames);
}

int SDL_PollEvent(void* event) {
  static PollEvent real;
  if (real == NULL) real = (PollEvent)dlsym(RTLD_NEXT, "SDL_PollEvent");
  if (frames > 0 && !backSent) {
    backSent = 1;
    memset(event, 0, 56); /* sizeof(SDL_Event) */
    *(uint32_t*)event = kQuit;
    fprintf(stderr, "sdl_back: Back sent\n");
    return 1;
  }
  return real(event);
}
