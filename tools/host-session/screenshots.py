#!/usr/bin/env python3
"""Screenshots of the Host's main window as a user sees it, for the documentation.

Usage: screenshots.py PATH_TO_oru-stream-host PATH_TO_oru-tray-watcher OUTPUT_FOLDER

Writes main-window-{en,id}-{light,dark}.png: the real Host under a private X server and session
bus, its language from the environment ("auto"), its colour scheme from the settings portal's
signal; and advanced-settings-{general,encoders}-{light,dark}.png, the advanced settings window
in English opened and turned to its pages with the keyboard.
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import host_session  # noqa: E402

SETTLE_SECONDS = 1.5


def advanced_settings(host, output):
    window = host.open_advanced_settings()
    # General first; the Encoders tab is five tabs on from the General one the window starts on.
    for page, keys in (("general", ()), ("encoders", ("Tab",) * 5 + ("Return",))):
        if keys:
            host.type_keys(window, *keys)
        host.xdotool("mousemove", "1270", "790")
        for scheme in ("light", "dark"):
            host.set_color_scheme(scheme == "dark")
            time.sleep(SETTLE_SECONDS)
            name = os.path.join(output, "advanced-settings-%s-%s.png" % (page, scheme))
            with open(name, "wb") as file:
                file.write(host.screenshot_png(window))
            print(name)
    host.type_keys(window, "Escape")


def main():
    if len(sys.argv) != 4:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    host_path, watcher_path, output = sys.argv[1:]
    os.makedirs(output, exist_ok=True)
    server = host_session.gallery_session.XServer()
    try:
        for language in ("en", "id"):
            bus = host_session.SessionBus()
            watcher = host_session.TrayWatcher(watcher_path, bus)
            host = host_session.Host(host_path, server, bus, env_overrides={"LANGUAGE": language})
            try:
                host.wait_first_frame()
                # The pointer away from every control, so nothing shows a hover.
                host.xdotool("mousemove", "1270", "790")
                for scheme in ("light", "dark"):
                    host.set_color_scheme(scheme == "dark")
                    time.sleep(SETTLE_SECONDS)
                    name = os.path.join(output, "main-window-%s-%s.png" % (language, scheme))
                    with open(name, "wb") as file:
                        file.write(host.screenshot_png())
                    print(name)
                if language == "en":
                    advanced_settings(host, output)
            finally:
                host.close()
                watcher.close()
                bus.close()
    finally:
        server.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
