// oru-moving-pattern: a full-screen picture that changes every frame, with the time it was
// drawn written into it, for measuring a screen stream from capture to receiver. The top row
// holds 32 squares, the bits of the monotonic clock in milliseconds (modulo 2^32), most
// significant first, white for 1; below it bars scroll sideways so that every frame differs
// everywhere, as a game or a video does.
//
// Usage: oru-moving-pattern WIDTH HEIGHT FPS
#include <SDL.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>

namespace {

constexpr int kBits = 32;
constexpr int kSquare = 40;
constexpr int kBarWidth = 64;
constexpr int kScrollPerFrame = 12;

std::uint32_t MonotonicMilliseconds() {
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

void Draw(SDL_Renderer* renderer, int width, int height, int frame) {
    for (int x = -kBarWidth * 2; x < width; x += kBarWidth) {
        const int shifted = x + (frame * kScrollPerFrame) % (kBarWidth * 2);
        const int shade = ((x / kBarWidth) & 1) != 0 ? 60 : 190;
        SDL_SetRenderDrawColor(renderer, static_cast<Uint8>(shade), static_cast<Uint8>(255 - shade),
                               static_cast<Uint8>((frame * 3) & 0xFF), 255);
        const SDL_Rect bar{shifted, kSquare, kBarWidth, height - kSquare};
        SDL_RenderFillRect(renderer, &bar);
    }
    const std::uint32_t now = MonotonicMilliseconds();
    for (int bit = 0; bit < kBits; ++bit) {
        const bool on = ((now >> (kBits - 1 - bit)) & 1U) != 0;
        SDL_SetRenderDrawColor(renderer, on ? 255 : 0, on ? 255 : 0, on ? 255 : 0, 255);
        const SDL_Rect square{bit * kSquare, 0, kSquare, kSquare};
        SDL_RenderFillRect(renderer, &square);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        return 2;
    }
    const int width = std::atoi(argv[1]);
    const int height = std::atoi(argv[2]);
    const int fps = std::atoi(argv[3]);
    if (width < kBits * kSquare || height <= kSquare || fps <= 0 || SDL_Init(SDL_INIT_VIDEO) != 0) {
        return 2;
    }
    SDL_Window* window =
        SDL_CreateWindow("oru-moving-pattern", 0, 0, width, height, SDL_WINDOW_BORDERLESS);
    SDL_Renderer* renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_SOFTWARE);
    if (window == nullptr || renderer == nullptr) {
        return 1;
    }
    const auto period = std::chrono::microseconds(1000000 / fps);
    auto next = std::chrono::steady_clock::now();
    for (int frame = 0;; ++frame) {
        SDL_Event event;
        while (SDL_PollEvent(&event) != 0) {
            if (event.type == SDL_QUIT) {
                SDL_Quit();
                return 0;
            }
        }
        Draw(renderer, width, height, frame);
        SDL_RenderPresent(renderer);
        next += period;
        std::this_thread::sleep_until(next);
    }
}
