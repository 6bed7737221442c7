"""Many `open_url` calls from the real panel page, through WebKit's bridge:
each is answered on the asynchronous path (the opener is started, the answer
comes on a later turn of the main loop), in batches of 500 awaited together
as a busy page would. The shell must answer every one and stay up: a fault on
that path shows only after tens of thousands of calls.

CORVANTI_OPEN_URL_CALLS sets the number of calls (100,000 by default)."""

import os
import shutil

import pytest

from shell_support import (PAGE_BUILT_IN, PROGRAM, Shell, WebDriver, children, process_alive,
                           wait_until)

pytestmark = [
    pytest.mark.skipif(not PROGRAM.exists(), reason="corvanti_desktop is not built"),
    pytest.mark.skipif(not PAGE_BUILT_IN, reason="the panel page is not in the build"),
    pytest.mark.skipif(not shutil.which("WebKitWebDriver"),
                       reason="WebKitWebDriver (webkit2gtk-driver) is missing"),
]

GUIDE = "https://corvanti.ai/user_guide.html"
BATCH = 500
CALLS = int(os.environ.get("CORVANTI_OPEN_URL_CALLS", "100000"))

BATCH_SCRIPT = """
const [url, count] = [arguments[0], arguments[1]];
const calls = [];
for (let i = 0; i < count; i++) calls.push(window.__CORVANTI__.invoke("open_url", {url}));
Promise.all(calls).then(
  answers => done({answered: answers.filter(a => a === "Opened URL: " + url).length}),
  error => done({error: String(error)}));
"""


def test_open_url_answers_every_call_of_many_batches(tmp_path):
    shell = Shell(tmp_path)
    # The opener does nothing: only the shell's side of each call is tried.
    stubs = tmp_path / "bin"
    stubs.mkdir()
    (stubs / "xdg-open").symlink_to(shutil.which("true"))
    shell.env["PATH"] = f"{stubs}:{shell.env['PATH']}"
    driver = WebDriver(PROGRAM, shell.env)
    try:
        (program,) = children(driver.driver.pid)
        done = 0
        while done < CALLS:
            count = min(BATCH, CALLS - done)
            result = driver.run(BATCH_SCRIPT, GUIDE, count)
            assert result == {"answered": count}, (done, result)
            done += count
            assert process_alive(program), f"the shell ended after {done} calls"
        assert driver.invoke("is_gesture_control_running") == {"ok": False}
        # Every opener is reaped.
        assert wait_until(lambda: not children(program, zombies=True), 10)
    finally:
        driver.close()
