"""A headless browser and an in-process server for the search page's test and for the README's screenshot
(scripts/screenshot.py). Debian's chromium and chromedriver only: nothing is downloaded."""
import os
import shutil
import socket
import threading
import time

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"


class ThreadServer:
    """uvicorn serving `app` on a free loopback port from a thread of this process."""

    def __init__(self, app, root_path=""):
        import uvicorn
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self.sock.getsockname()[1]}/"
        self.server = uvicorn.Server(uvicorn.Config(app, log_level="warning", root_path=root_path))
        self.thread = threading.Thread(target=self.server.run, kwargs={"sockets": [self.sock]}, daemon=True)

    def __enter__(self):
        self.thread.start()
        end = time.monotonic() + 30
        while not self.server.started:
            if time.monotonic() > end:
                raise AssertionError("the server did not start")
            time.sleep(0.05)
        return self

    def __exit__(self, *exc):
        self.server.should_exit = True
        self.thread.join(timeout=30)
        self.sock.close()


def browser(width=1280, height=1400):
    """Headless chromium through the system chromedriver; nothing is downloaded. The browser gets an
    environment without the sanitizer runtime that the test run may preload."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    opts = webdriver.ChromeOptions()
    opts.binary_location = CHROMIUM
    for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                f"--window-size={width},{height}", "--no-first-run", "--disable-extensions"):
        opts.add_argument(arg)
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "LSAN_OPTIONS",
                                                            "UBSAN_OPTIONS", "PYTHONMALLOC")}
    env["SE_OFFLINE"] = "true"
    driver = webdriver.Chrome(options=opts, service=Service(executable_path=CHROMEDRIVER, env=env))
    driver.set_page_load_timeout(60)
    driver.set_script_timeout(60)
    return driver
