"""The search page as a chemist uses it, in Debian's headless chromium driven by selenium, at a desktop size
(1366x900) and a phone size (390x844): the structure editor both ways, the table (sort, pages, drawings of the
rows on screen, copy, "more like this"), results that never outlive their search, the address that carries a
search, keyboard use and labels, and no sideways scrolling. One server and one small database serve the module;
each test ends with the browser's console free of errors."""
import os
import urllib.parse

import pytest

kestrel = pytest.importorskip("kestrel")
pytest.importorskip("fastapi")
pytest.importorskip("selenium")
from rdkit import Chem, DataStructs  # noqa: E402
from rdkit.Chem import rdFingerprintGenerator  # noqa: E402
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support.ui import Select, WebDriverWait  # noqa: E402

from kestrel.web import Settings, create_app  # noqa: E402
from kestrel.web import app as web_app  # noqa: E402
from web_browser import CHROMEDRIVER, CHROMIUM, ThreadServer, browser  # noqa: E402

pytestmark = pytest.mark.skipif(not (os.path.exists(CHROMIUM) and os.path.exists(CHROMEDRIVER)),
                                reason="chromium and chromium-driver are not installed "
                                       "(scripts/setup.sh tests installs them)")

BASE = ["CC(=O)Nc1ccc(O)cc1", "CCOc1ccc(NC(C)=O)cc1", "CC(=O)Nc1ccccc1", "CC(=O)Nc1ccc(Cl)cc1",
        "CC(=O)Nc1ccc(OC)cc1", "CC(=O)Nc1ccc(N)cc1", "CC(=O)Oc1ccccc1C(=O)O", "O=C(O)c1ccccc1O",
        "CC(C)Cc1ccc(C(C)C(=O)O)cc1", "Cn1cnc2c1c(=O)n(C)c(=O)n2C", "c1ccccc1", "Cc1ccccc1", "Oc1ccccc1",
        "CCO", "CN1C(=O)CN=C(c2ccccc2)c2cc(Cl)ccc21", "CC(=O)Nc1ccc(Br)cc1", "CC(=O)Nc1ccc(F)cc1",
        "CC(=O)Nc1ccc(C)cc1", "CC(=O)Nc1ccc(CC)cc1", "CC(=O)Nc1ccc(OCC(O)CO)cc1", "CC(=O)Nc1cccc(O)c1",
        "CC(=O)Nc1ccccc1O", "CCC(=O)Nc1ccc(O)cc1", "CC(=O)N(C)c1ccc(O)cc1", "O=C(Nc1ccc(O)cc1)c1ccccc1"]
# IDs that sort differently as text than by score; "mol-10" after "mol-9" when numbers are read as numbers
MOLECULES = [(f"mol-{i + 1}", s) for i, s in enumerate(BASE)]
SETTINGS = Settings(max_k=50, max_depictions=4, threads=2)
PARACETAMOL = "CC(=O)Nc1ccc(O)cc1"
SIZES = {"desktop": (1366, 900), "phone": (390, 844)}


def brute_force(smiles, threshold):
    """(id, score) of every stored molecule reaching `threshold`, by RDKit's own Tanimoto, best first."""
    gen = rdFingerprintGenerator.GetMorganGenerator(radius=2, fpSize=1024)
    q = gen.GetFingerprint(Chem.MolFromSmiles(smiles))
    out = [(mid, DataStructs.TanimotoSimilarity(q, gen.GetFingerprint(Chem.MolFromSmiles(smi))))
           for mid, smi in MOLECULES]
    return sorted([t for t in out if t[1] >= threshold], key=lambda t: -t[1])


def same_hits(got, want):
    """The rows on screen are the brute force's best, in its order up to ties of score."""
    assert [s for _, s, _ in got] == pytest.approx([round(s, 3) for _, s in want[:len(got)]], abs=1e-3)
    cut = want[len(got) - 1][1] if len(got) < len(want) else -1.0
    assert {i for i, s in want if s > cut + 1e-9} <= {i for i, _, _ in got} <= {i for i, s in want if s >= cut - 1e-9}
    return True


def canonical(smiles):
    return Chem.MolToSmiles(Chem.MolFromSmiles(smiles))


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    path = tmp_path_factory.mktemp("page") / "mols.h5"
    kestrel.build(MOLECULES, str(path), bits=1024, jobs=1, progress=False, verbose=False)
    with kestrel.open(str(path), verbose=False) as db, ThreadServer(create_app(db, SETTINGS)) as srv:
        yield srv


@pytest.fixture(scope="module", params=list(SIZES))
def driver(request, server):
    d = browser(*SIZES[request.param])
    d.size_name = request.param
    try:
        yield d
    finally:
        d.quit()


@pytest.fixture
def page(driver, server):
    """The page freshly loaded; after the test, the console holds no error (nor any left from the test)."""
    driver.get(server.url)
    wait = WebDriverWait(driver, 60)
    wait.until(lambda d: f"{len(MOLECULES)} molecules" in d.find_element(By.ID, "dbinfo").text)
    driver.get_log("browser")  # start clean
    yield driver, wait
    errors = [e for e in driver.get_log("browser") if e["level"] == "SEVERE"]
    assert errors == []


def no_sideways_scroll(driver):
    width, inner = driver.execute_script("return [document.documentElement.scrollWidth, window.innerWidth]")
    assert width <= inner, f"the page is {width} px wide in a {inner} px window"


def done(driver):
    text = driver.find_element(By.ID, "status").text
    return text not in ("", "Searching…")


def rows(driver, block=0):
    b = driver.find_elements(By.CSS_SELECTOR, "#results .query-block")[block]
    return [(r.find_element(By.CSS_SELECTOR, "td.id .val").text, float(r.find_element(By.CSS_SELECTOR, "td.score .val").text),
             r.find_element(By.CSS_SELECTOR, "td.smi .val").text) for r in b.find_elements(By.CSS_SELECTOR, "tbody tr")]


def count_text(driver, block=0):
    return driver.find_elements(By.CSS_SELECTOR, "#results .query-block")[block].find_element(
        By.CSS_SELECTOR, ".pager .count").text


def search(driver, wait, smiles, threshold="0", k="50"):
    for name, value in (("smiles", smiles), ("threshold", threshold), ("k", k)):
        field = driver.find_element(By.ID, name)
        field.clear()
        field.send_keys(value)
    driver.find_element(By.ID, "go").click()
    wait.until(done)


def drawn_rows(driver):
    """Rows whose drawing has loaded, once every row on screen has its drawing."""
    imgs = driver.find_elements(By.CSS_SELECTOR, "#results tbody td.pic img")
    n = len(driver.find_elements(By.CSS_SELECTOR, "#results tbody tr"))
    ok = [driver.execute_script("return arguments[0].complete && arguments[0].naturalWidth > 0", i) for i in imgs]
    return n if len(imgs) == n and all(ok) else False


def test_table_sorts_pages_and_draws_only_the_rows_on_screen(page, server):
    driver, wait = page
    driver.get(server.url + "?" + urllib.parse.urlencode({"q": PARACETAMOL, "t": "0", "k": "50", "n": "10"}))
    wait.until(done)
    want = brute_force(PARACETAMOL, 0.0)
    n = len(want)
    assert count_text(driver) == f"hits 1–10 of {n}"
    got = rows(driver)
    assert len(got) == 10 and same_hits(got, want)
    assert got[0][0] == "mol-1" and got[0][1] == 1.0
    # the drawings of the rows on screen, and only those, fetched in requests of at most max_depictions
    assert wait.until(drawn_rows) == 10
    assert len(driver.find_elements(By.CSS_SELECTOR, "#results td.pic img")) == 10
    depict_calls = driver.execute_script(
        "return performance.getEntriesByType('resource').filter(e => e.name.endsWith('/api/depict')).length")
    assert depict_calls == 1 + 3  # the query, then 10 rows in requests of 4, 4 and 2
    seen = {i for i, _, _ in got}
    no_sideways_scroll(driver)

    # the next pages hold the rest, each drawn when shown
    driver.find_element(By.CSS_SELECTOR, ".pager .next").click()
    wait.until(lambda d: count_text(d) == f"hits 11–20 of {n}")
    wait.until(drawn_rows)
    seen |= {i for i, _, _ in rows(driver)}
    driver.find_element(By.CSS_SELECTOR, ".pager .next").click()
    wait.until(lambda d: count_text(d) == f"hits 21–{n} of {n}")
    assert not driver.find_element(By.CSS_SELECTOR, ".pager .next").is_enabled()
    seen |= {i for i, _, _ in rows(driver)}
    assert seen == {i for i, _ in want}

    # sort by ID (numbers in IDs read as numbers), then the other way, then by SMILES; back to page 1 each time
    numeric = sorted((i for i, _ in want), key=lambda i: int(i.split("-")[1]))
    driver.find_element(By.CSS_SELECTOR, "button.sort[data-key='id']").click()
    wait.until(lambda d: count_text(d) == f"hits 1–10 of {n}")
    assert [i for i, _, _ in rows(driver)] == numeric[:10]
    th = driver.find_element(By.CSS_SELECTOR, "button.sort[data-key='id']").find_element(By.XPATH, "..")
    assert th.get_attribute("aria-sort") == "ascending"
    driver.find_element(By.CSS_SELECTOR, "button.sort[data-key='id']").click()
    wait.until(lambda d: [i for i, _, _ in rows(d)] == numeric[::-1][:10])
    driver.find_element(By.CSS_SELECTOR, "button.sort[data-key='smiles']").click()
    wait.until(lambda d: [s for _, _, s in rows(d)] == sorted(smi for _, smi in MOLECULES)[:10])

    # a page size of 25 shows them all; the address keeps the sort and the size
    select = driver.find_element(By.CSS_SELECTOR, ".pager select.size")
    select.find_element(By.CSS_SELECTOR, "option[value='25']").click()
    wait.until(lambda d: count_text(d) == f"hits 1–{n} of {n}")
    query = urllib.parse.parse_qs(urllib.parse.urlparse(driver.current_url).query)
    assert query["q"] == [PARACETAMOL] and query["sort"] == ["smiles"] and query["n"] == ["25"]
    assert query["t"] == ["0"] and query["k"] == ["50"]
    no_sideways_scroll(driver)


def test_copy_and_more_like_this(page, driver, server):
    driver, wait = page
    driver.execute_cdp_cmd("Browser.grantPermissions", {
        "origin": server.url.rstrip("/"), "permissions": ["clipboardReadWrite", "clipboardSanitizedWrite"]})
    search(driver, wait, PARACETAMOL, threshold="0.3")
    want = brute_force(PARACETAMOL, 0.3)
    assert [i for i, _, _ in rows(driver)][:1] == [want[0][0]]
    third = driver.find_elements(By.CSS_SELECTOR, "#results tbody tr")[2]
    third_id, _, third_smiles = rows(driver)[2]

    def clipboard():
        return driver.execute_async_script("navigator.clipboard.readText().then(arguments[0], "
                                           "e => arguments[0]('failed: ' + e))")
    third.find_element(By.CSS_SELECTOR, "td.smi button.copy").click()
    wait.until(lambda d: clipboard() == third_smiles)
    third.find_element(By.CSS_SELECTOR, "td.id button.copy").click()
    wait.until(lambda d: clipboard() == third_id)

    # "more like this" searches with the hit: it comes first, as its own best match, and the address says so
    third.find_element(By.CSS_SELECTOR, "button.more").click()
    wait.until(lambda d: d.find_element(By.ID, "smiles").get_attribute("value") == third_smiles and done(d)
               and rows(d) and rows(d)[0][0] == third_id)
    assert rows(driver)[0][1] == 1.0
    same_hits(rows(driver), brute_force(third_smiles, 0.3))
    assert urllib.parse.parse_qs(urllib.parse.urlparse(driver.current_url).query)["q"] == [third_smiles]
    # the browser's back button brings the first search back
    driver.back()
    wait.until(lambda d: d.find_element(By.ID, "smiles").get_attribute("value") == PARACETAMOL and done(d)
               and rows(d) and rows(d)[0][0] == want[0][0])


def test_results_never_outlive_their_search(page, tmp_path):
    driver, wait = page
    search(driver, wait, PARACETAMOL, threshold="0.3")
    assert rows(driver)
    # a SMILES that cannot be parsed: the old hits go, the error is said once, in words
    search(driver, wait, "C1CC")
    status = driver.find_element(By.ID, "status")
    assert "cannot parse the SMILES 'C1CC'" in status.text and "error" in status.get_attribute("class")
    assert driver.find_elements(By.CSS_SELECTOR, "#results tbody tr") == []
    blocks = driver.find_elements(By.CSS_SELECTOR, "#results .query-block")
    assert len(blocks) == 1 and "query-error" in blocks[0].get_attribute("class")

    # a file: each query keeps its name from the file, a bad line is answered in its own block
    qfile = tmp_path / "named.tsv"
    qfile.write_text("id\tsmiles\npara\tCC(=O)Nc1ccc(O)cc1\nopen-ring\tC1CC\nethanol\tCCO\n")
    driver.find_element(By.ID, "smiles").clear()
    driver.find_element(By.ID, "threshold").clear()
    driver.find_element(By.ID, "threshold").send_keys("0.3")
    driver.find_element(By.ID, "file").send_keys(str(qfile))
    driver.find_element(By.ID, "go").click()
    wait.until(lambda d: "3 queries" in d.find_element(By.ID, "status").text)
    blocks = driver.find_elements(By.CSS_SELECTOR, "#results .query-block")
    assert [b.find_element(By.CSS_SELECTOR, ".label").text for b in blocks] == [
        "Query · line 2 · para", "Query · line 3 · open-ring", "Query · line 4 · ethanol"]
    assert ["query-error" in b.get_attribute("class") for b in blocks] == [False, True, False]
    assert "RDKit cannot parse the SMILES 'C1CC'" in blocks[1].text
    assert len(rows(driver, 0)) == min(25, len(brute_force(PARACETAMOL, 0.3)))
    same_hits(rows(driver, 0), brute_force(PARACETAMOL, 0.3))
    same_hits(rows(driver, 2), brute_force("CCO", 0.3))
    no_sideways_scroll(driver)

    # a file that cannot be read at all: its error, and no block of the file before
    bad = tmp_path / "no_smiles.csv"
    bad.write_text("name,weight\nx,1\n")
    driver.find_element(By.ID, "file").send_keys(str(bad))
    driver.find_element(By.ID, "go").click()
    wait.until(lambda d: "error" in d.find_element(By.ID, "status").get_attribute("class"))
    assert driver.find_elements(By.CSS_SELECTOR, "#results .query-block") == []
    # the server's refusal of that file is the one message the console may hold
    logged = driver.get_log("browser")
    assert all("api/search_file" in e["message"] and "status of 400" in e["message"] for e in logged), logged


def test_keyboard_and_labels(page):
    driver, wait = page
    box = driver.find_element(By.ID, "smiles")
    box.click()
    box.send_keys("c1ccccc1O", Keys.ENTER)  # Enter searches
    wait.until(done)
    # the default "at most" fits this server's limit (50, below the page's usual 100)
    assert driver.find_element(By.ID, "k").get_attribute("value") == str(SETTINGS.max_k)
    assert rows(driver)[0][2] == "Oc1ccccc1"
    # focus goes from the query to the editor's button, then on to the examples
    box.click()
    box.send_keys(Keys.TAB)
    assert driver.switch_to.active_element.get_attribute("id") == "draw"
    driver.switch_to.active_element.send_keys(Keys.TAB)
    assert "example" in driver.switch_to.active_element.get_attribute("class")
    # the pager works from the keyboard and keeps its place
    driver.find_element(By.ID, "k").clear()
    driver.find_element(By.ID, "k").send_keys("30")
    driver.find_element(By.ID, "threshold").clear()
    driver.find_element(By.ID, "threshold").send_keys("0", Keys.ENTER)
    wait.until(lambda d: done(d) and count_text(d) == f"hits 1–{len(MOLECULES)} of {len(MOLECULES)}")
    driver.find_element(By.CSS_SELECTOR, ".pager select.size option[value='10']").click()
    wait.until(lambda d: count_text(d).startswith("hits 1–10 of"))
    driver.find_element(By.CSS_SELECTOR, ".pager .next").send_keys(Keys.ENTER)
    wait.until(lambda d: count_text(d).startswith("hits 11–20"))
    assert "next" in driver.switch_to.active_element.get_attribute("class")
    driver.switch_to.active_element.send_keys(Keys.ENTER)
    wait.until(lambda d: count_text(d).startswith("hits 21–"))
    assert "prev" in driver.switch_to.active_element.get_attribute("class")  # "next" is disabled on the last page
    # every control has a name a screen reader can say
    unnamed = driver.execute_script("""
        const named = (e) => (e.labels && e.labels.length) || e.getAttribute('aria-label') || e.textContent.trim();
        return [...document.querySelectorAll('input, select, button')].filter(e => !named(e))
                 .map(e => e.outerHTML.slice(0, 80));""")
    assert unnamed == []
    assert driver.find_element(By.ID, "status").get_attribute("role") == "status"


def test_editor_round_trip(page, driver):
    """Typing a SMILES draws it; changing the drawing with the editor's own tools writes its SMILES into the box,
    and that SMILES is what gets searched."""
    driver, wait = page
    if not web_app.editor_installed():
        pytest.skip("the editor package (ipyketcher) is not installed")
    box = driver.find_element(By.ID, "smiles")
    box.send_keys(PARACETAMOL)
    driver.find_element(By.ID, "draw").click()
    assert driver.find_element(By.ID, "draw").get_attribute("aria-expanded") == "true"
    frame = wait.until(lambda d: d.find_element(By.ID, "editor-frame"))
    WebDriverWait(driver, 120).until(lambda d: d.find_element(By.ID, "editor-note").text.startswith("Draw the query"))
    driver.switch_to.frame(frame)
    try:
        wait.until(lambda d: canonical(d.execute_script("return ketcher.getSmiles()") or "C") ==
                   canonical(PARACETAMOL))
        # the editor's tools: chlorine, then a click on the hydroxyl's oxygen (the right-most label)
        driver.find_element(By.CSS_SELECTOR, "[data-testid='Cl-button']").click()
        labels = driver.find_elements(By.CSS_SELECTOR, "[data-testid='canvas'] [data-testid='atom']")
        oxygen = max(labels, key=lambda e: e.rect["x"])
        ActionChains(driver).move_to_element(oxygen).click().perform()
    finally:
        driver.switch_to.default_content()
    chloro = canonical("CC(=O)Nc1ccc(Cl)cc1")
    wait.until(lambda d: Chem.MolFromSmiles(box.get_attribute("value") or "X") is not None and
               canonical(box.get_attribute("value")) == chloro)
    no_sideways_scroll(driver)
    driver.find_element(By.ID, "go").click()
    wait.until(lambda d: done(d) and rows(d) and rows(d)[0][0] == "mol-4")
    assert rows(driver)[0][1] == 1.0


def test_page_without_the_editor_package(page, server, monkeypatch):
    """A server without the editor's package: the page says so when Draw is pressed, and searches as before."""
    driver, wait = page
    monkeypatch.setattr(web_app, "editor_installed", lambda: False)
    monkeypatch.setattr(web_app, "editor_file", lambda name: None)
    driver.get(server.url)
    wait.until(lambda d: "molecules" in d.find_element(By.ID, "dbinfo").text)
    driver.find_element(By.ID, "draw").click()
    note = driver.find_element(By.ID, "editor-note")
    assert note.is_displayed() and "not installed" in note.text
    assert driver.find_elements(By.ID, "editor-frame") == []
    search(driver, wait, PARACETAMOL, threshold="0.5")
    same_hits(rows(driver), brute_force(PARACETAMOL, 0.5))


def tversky_brute_force(smiles, alpha, beta, threshold):
    """(id, score) of every stored molecule reaching `threshold`, by RDKit's own Tversky similarity, best first."""
    gen = rdFingerprintGenerator.GetMorganGenerator(radius=2, fpSize=1024)
    q = gen.GetFingerprint(Chem.MolFromSmiles(smiles))
    out = [(mid, DataStructs.TverskySimilarity(q, gen.GetFingerprint(Chem.MolFromSmiles(smi)), alpha, beta))
           for mid, smi in MOLECULES]
    return sorted([t for t in out if t[1] >= threshold], key=lambda t: -t[1])


def test_tversky_search_its_address_and_bad_weights(page):
    driver, wait = page
    assert not driver.find_element(By.ID, "alpha").is_displayed()   # Tanimoto: no weights to fill in
    Select(driver.find_element(By.ID, "similarity")).select_by_value("tversky")
    for name, value in (("alpha", "0.9"), ("beta", "0.1")):
        field = driver.find_element(By.ID, name)
        assert field.is_displayed()
        field.clear()
        field.send_keys(value)
    search(driver, wait, "c1ccccc1O", threshold="0.6")
    want = tversky_brute_force("c1ccccc1O", 0.9, 0.1, 0.6)
    # phenol's bits are most of what its larger relatives share with it: Tanimoto would find far fewer
    assert len(want) > len(brute_force("c1ccccc1O", 0.6))
    assert len(rows(driver)) == len(want) and same_hits(rows(driver), want)
    assert driver.find_element(By.ID, "similarity-used").text == "Scored by Tversky similarity (α 0.9, β 0.1)"
    query = urllib.parse.parse_qs(urllib.parse.urlparse(driver.current_url).query)
    assert (query["sim"], query["a"], query["b"]) == (["tversky"], ["0.9"], ["0.1"])
    no_sideways_scroll(driver)

    # the address brings the same search back in a fresh page
    driver.get(driver.current_url)
    wait.until(lambda d: done(d) and rows(d))
    assert driver.find_element(By.ID, "similarity").get_attribute("value") == "tversky"
    assert driver.find_element(By.ID, "alpha").get_attribute("value") == "0.9"
    same_hits(rows(driver), want)

    # weights the server would refuse are said on the page, and the old results go
    driver.find_element(By.ID, "beta").clear()
    driver.find_element(By.ID, "beta").send_keys("0")
    driver.find_element(By.ID, "alpha").clear()
    driver.find_element(By.ID, "alpha").send_keys("0", Keys.ENTER)
    wait.until(lambda d: "error" in d.find_element(By.ID, "status").get_attribute("class"))
    assert "must not both be 0" in driver.find_element(By.ID, "status").text
    assert driver.find_elements(By.CSS_SELECTOR, "#results tbody tr") == []
