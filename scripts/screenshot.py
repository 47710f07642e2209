"""The README's pictures of the search page: serves DB in this process, opens a search's address in headless
chromium at a desktop and a phone size, and saves the results at each size and the structure editor at the
desktop size (PNG, reduced to 256 colours to stay small).

    KESTREL_BUILD_DIR=build/dev .venv/bin/python scripts/screenshot.py DB [--query SMILES] [-o DIR]
"""
import argparse
import os
import sys
import time
import urllib.parse
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "python"), str(ROOT / "tests")] + (
    [str(ROOT / os.environ["KESTREL_BUILD_DIR"])] if os.environ.get("KESTREL_BUILD_DIR") else [])

import kestrel  # noqa: E402
from kestrel.web import create_app  # noqa: E402
from web_browser import ThreadServer, browser  # noqa: E402

SIZES = {"desktop": (1366, 900), "phone": (390, 844)}


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("db")
    ap.add_argument("--query", default="CC(=O)Nc1ccc(OCC(O)CN2CCOCC2)cc1")
    ap.add_argument("--threshold", default="0.3")
    ap.add_argument("--k", default="100")
    ap.add_argument("--rows", default="10", help="hits per page")
    ap.add_argument("-o", "--output", default=str(ROOT / "docs" / "images"))
    args = ap.parse_args()
    from PIL import Image
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait

    address = "?" + urllib.parse.urlencode({"q": args.query, "t": args.threshold, "k": args.k, "n": args.rows})
    with kestrel.open(args.db, verbose=False) as db, ThreadServer(create_app(db)) as srv:
        for name, (width, height) in SIZES.items():
            driver = browser(width, height)
            try:
                driver.get(srv.url + address)
                wait = WebDriverWait(driver, 120)
                wait.until(lambda d: "hits in" in d.find_element(By.ID, "status").text)
                wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, "td.pic img") and
                           not d.find_elements(By.CSS_SELECTOR, "#results .wait"))
                shots = []
                if name == "desktop":  # the query drawn in the editor, above the form's other fields
                    driver.find_element(By.ID, "draw").click()
                    WebDriverWait(driver, 180).until(
                        lambda d: d.find_element(By.ID, "editor-note").text.startswith("Draw the query"))
                    driver.execute_script("window.scrollTo(0, 0)")
                    shots.append(("editor", 2.0))
                shots.append((name, 0.5))
                for shot, settle in shots:
                    if shot == name:  # the results, from the status line down
                        driver.execute_script("document.getElementById('status').scrollIntoView()")
                    time.sleep(settle)
                    out = Path(args.output) / f"search_page_{shot}.png"
                    driver.save_screenshot(str(out))
                    Image.open(out).convert("RGB").quantize(256).save(out, optimize=True)
                    print(f"saved {out} ({out.stat().st_size:,} bytes)")
            finally:
                driver.quit()
    return 0


if __name__ == "__main__":
    sys.exit(main())
