"""The README's picture of the search page: serves DB in this process, searches QUERY in headless chromium and
saves the page.

    KESTREL_BUILD_DIR=build/dev .venv/bin/python scripts/screenshot.py DB [--query SMILES] [-o PNG]
"""
import argparse
import os
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "python"), str(ROOT / "tests")] + (
    [str(ROOT / os.environ["KESTREL_BUILD_DIR"])] if os.environ.get("KESTREL_BUILD_DIR") else [])

import kestrel  # noqa: E402
from kestrel.web import create_app  # noqa: E402
from web_browser import ThreadServer, browser  # noqa: E402


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("db")
    ap.add_argument("--query", default="CC(=O)Nc1ccc(OCC(O)CN2CCOCC2)cc1")
    ap.add_argument("--threshold", default="0.4")
    ap.add_argument("--k", default="6")
    ap.add_argument("-o", "--output", default=str(ROOT / "docs" / "images" / "search_page.png"))
    args = ap.parse_args()
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait

    with kestrel.open(args.db, verbose=False) as db, ThreadServer(create_app(db)) as srv:
        driver = browser(1200, 1500)
        try:
            driver.get(srv.url)
            wait = WebDriverWait(driver, 120)
            wait.until(lambda d: "molecules" in d.find_element(By.ID, "dbinfo").text)
            for name, value in (("smiles", args.query), ("threshold", args.threshold), ("k", args.k)):
                field = driver.find_element(By.ID, name)
                field.clear()
                field.send_keys(value)
            driver.find_element(By.ID, "go").click()
            wait.until(lambda d: "hits in" in d.find_element(By.ID, "status").text)
            driver.save_screenshot(args.output)
        finally:
            driver.quit()
    print(f"saved {args.output}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
