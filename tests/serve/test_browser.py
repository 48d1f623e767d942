"""The page as a tester uses it, in headless Chromium driven by Selenium:
paste NXP's published read, press Verify and read the verdict from the page;
break it and read the diagnosis; make a read and verify it."""

import json
import os
import re
import shutil
import tempfile

import pytest

from conftest import NXP_MAC, NXP_PICC, ZERO, sdm_vector

NXP_URL = "https://tags.example/tap?picc_data=" + NXP_PICC + "&cmac=" + NXP_MAC


def chromium_path():
    return os.environ.get("SDM_CHROMIUM") or shutil.which("chromium") or \
        shutil.which("chromium-browser")


@pytest.fixture
def browser():
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        pytest.skip("Selenium is not installed (Debian's python3-selenium)")
    chromium = chromium_path()
    driver_path = os.environ.get("SDM_CHROMEDRIVER") or shutil.which("chromedriver")
    if not chromium or not driver_path:
        pytest.skip("Chromium is not installed (Debian's chromium and chromium-driver)")
    profile = tempfile.mkdtemp(prefix="sdm-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for flag in ("--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--window-size=1100,1300", "--user-data-dir=" + profile):
        options.add_argument(flag)
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium will not start as root otherwise
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service(executable_path=driver_path), options=options)
    driver.implicitly_wait(0)
    yield driver
    driver.quit()
    shutil.rmtree(profile, ignore_errors=True)


def wait_for_text(driver, element_id, changed_from=None, timeout=15):
    from selenium.common.exceptions import NoSuchElementException, StaleElementReferenceException
    from selenium.webdriver.support.ui import WebDriverWait
    # The result is drawn anew by each check: an element read as it is
    # replaced is read again.
    ignored = (NoSuchElementException, StaleElementReferenceException)
    return WebDriverWait(driver, timeout, ignored_exceptions=ignored).until(
        lambda d: (d.find_element("id", element_id).is_displayed() and
                   d.find_element("id", element_id).text not in ("", changed_from) and
                   d.find_element("id", element_id).text))


def fill(driver, element_id, text):
    element = driver.find_element("id", element_id)
    element.clear()
    element.send_keys(text)


def test_verify_explain_and_make_on_the_page(start_server, browser, tmp_path):
    server = start_server()
    browser.get("http://%s/" % server.host)
    assert browser.title == "sdm-vector: NTAG 424 DNA reads"

    fill(browser, "url", NXP_URL)
    fill(browser, "meta_key", ZERO)
    fill(browser, "file_key", ZERO)
    browser.find_element("id", "verify").click()
    assert wait_for_text(browser, "verdict") == "Valid read"
    assert browser.find_element("id", "uid").text == "04de5f1eacc040"
    assert browser.find_element("id", "counter").text == "61"
    # The URL with its parts marked: the card data and the MAC.
    marked = browser.find_element("id", "marked")
    assert marked.find_element("css selector", ".part-picc").text == NXP_PICC
    assert marked.find_element("css selector", ".part-mac").text == NXP_MAC
    assert marked.text == NXP_URL
    browser.save_screenshot(str(tmp_path / "verified.png"))

    # A server that has the wrong file key: the diagnosis says the tag has
    # its factory key.
    fill(browser, "file_key", "11" * 16)
    browser.find_element("id", "explain").click()
    assert wait_for_text(browser, "verdict", "Valid read") == "Not valid: the MAC is wrong"
    diagnosis = browser.find_element("id", "diagnosis").text
    assert diagnosis.startswith("The tag still has its factory SDM file read key (all zero)")
    steps = browser.find_element("id", "steps").text
    assert "session mac key" in steps

    # Make a read from a template, copy it, and verify it.
    fill(browser, "file_key", ZERO)
    fill(browser, "template", "https://tags.example/t?p={picc}&c={mac}")
    fill(browser, "make_counter", "5")
    browser.find_element("id", "make").click()
    made = wait_for_text(browser, "made-url")
    assert made.startswith("https://tags.example/t?p=") and len(made) == 76
    browser.find_element("id", "copy").click()
    assert wait_for_text(browser, "copied") in ("Copied.", "Selected: press Ctrl+C to copy.")
    browser.find_element("id", "use").click()
    assert wait_for_text(browser, "verdict") == "Valid read"
    assert browser.find_element("id", "counter").text == "5"
    marked = browser.find_element("id", "marked")
    assert marked.find_element("css selector", ".part-mac").text == made[-16:]

    # Encrypted file data under the MAC: the window it covers is shaded.
    fill(browser, "template", "https://tags.example/t?p={picc}&e={enc}&c={mac}")
    fill(browser, "make_file_data", "48656C6C6F2C20746167206261636B21")
    fill(browser, "make_counter", "6")
    browser.find_element("id", "make").click()
    made = wait_for_text(browser, "made-url", made)
    browser.find_element("id", "use").click()
    assert wait_for_text(browser, "counter", "5") == "6"
    marked = browser.find_element("id", "marked")
    enc = marked.find_element("css selector", ".part-enc").text
    assert len(enc) == 32 and "&e=" + enc + "&c=" in made
    window = "".join(part.text for part in marked.find_elements("css selector", ".mac-window"))
    assert window == enc + "&c="
    browser.find_element("id", "explain").click()
    assert wait_for_text(browser, "steps-box") and "full mac" in browser.find_element(
        "id", "steps").text
    browser.set_window_size(1100, 1700)
    shot = os.environ.get("SDM_SCREENSHOT") or str(tmp_path / "page.png")
    assert browser.save_screenshot(shot)
    assert os.path.getsize(shot) > 10000

    # Nothing the page did broke its Content-Security-Policy or failed, nor
    # did the browser's own request for an icon.
    severe = [entry["message"] for entry in browser.get_log("browser")
              if entry["level"] == "SEVERE"]
    assert severe == []


def test_configure_a_tag_on_the_page(start_server, browser, tmp_path):
    server = start_server()
    browser.get("http://%s/" % server.host)
    assert not browser.find_element("id", "panel-configure").is_displayed()
    browser.find_element("id", "tab-configure").click()
    assert not browser.find_element("id", "panel-reads").is_displayed()
    # AN12196's template, as the field holds it: its NDEF file and settings.
    browser.find_element("id", "configure").click()
    assert wait_for_text(browser, "cfg_settings") == "4000E0C1F121200000430000430000"
    assert browser.find_element("id", "cfg_ndef").text == (
        "0051D1014D550463686F6F73652E75726C2E636F6D2F6E7461673432343F653D" + "30" * 32 +
        "26633D" + "30" * 16)
    fields = browser.find_element("id", "cfg_fields").text
    assert "PICCDataOffset offset 0x20 (32) 200000" in fields
    marked = browser.find_element("id", "cfg_url")
    assert marked.find_element("css selector", ".part-picc").text == "0" * 32
    assert marked.find_element("css selector", ".part-mac").text == "0" * 16
    # File data under a MAC that starts at the card data.
    fill(browser, "cfg_template", "https://t.example/a?{mac_start}p={picc}&e={enc}&c={mac}")
    fill(browser, "cfg_file_data", "41" * 16)
    browser.find_element("id", "configure").click()
    assert wait_for_text(browser, "cfg_settings", "4000E0C1F121200000430000430000") == (
        "4000E0D1F1211500001300003800002000005B0000")
    marked = browser.find_element("id", "cfg_url")
    assert marked.find_element("css selector", ".part-enc").text == "A" * 16 + "0" * 16
    window = "".join(part.text for part in marked.find_elements("css selector", ".mac-window"))
    assert window == "p=" + "0" * 32 + "&e=" + "A" * 16 + "0" * 16 + "&c="
    browser.find_element("id", "copy_ndef").click()
    assert wait_for_text(browser, "cfg_copied") in ("Copied.", "Selected: press Ctrl+C to copy.")
    # A layout that breaks a rule is refused with its words.
    fill(browser, "cfg_template", "https://t.example/{tt}{picc}{mac}")
    browser.find_element("id", "configure").click()
    assert wait_for_text(browser, "cfg_error").startswith("template: {tt} is not configured")
    assert browser.save_screenshot(str(tmp_path / "configure.png"))
    # The refusal is the API's 400, which the browser logs; nothing else.
    severe = [entry["message"] for entry in browser.get_log("browser")
              if entry["level"] == "SEVERE"]
    assert [message for message in severe if "/api/configure" not in message
            or "status of 400" not in message] == []
    assert len(severe) == 1


def marked_parts(driver, element_id):
    """The text of each marked kind of part, and of the shaded MAC window."""
    box = driver.find_element("id", element_id)
    return {kind: "".join(part.text for part in box.find_elements("css selector", "." + kind))
            for kind in ("part-picc", "part-enc", "part-mac", "part-plain", "mac-window")}


def test_the_page_marks_what_the_api_lays_out(start_server, browser):
    """LRP card data is 48 digits where AES's is 32, file data as long as the
    tag encrypts, and e names file data: the page marks each where the
    server's template parse puts it, and holds no widths or names itself."""
    server = start_server()
    browser.get("http://%s/" % server.host)
    template = "https://t.example/r?p={picc}&e={enc}&c={mac}"
    made = sdm_vector(
        "make", "--mode", "lrp", "--uid", "04DE5F1EACC040", "--counter", "7", "--count", "2",
        "--meta-key", ZERO, "--file-key", ZERO, "--template", template, "--file-data", "41" * 32,
        "--json").stdout.splitlines()
    fill(browser, "meta_key", ZERO)
    fill(browser, "file_key", ZERO)
    # The first read by the template, the second by the parameters' names:
    # e is file data.
    for line, typed in zip(made, (template, "")):
        url = json.loads(line)["url"]
        # Counted by hand: "https://t.example/r?p=" is 22 characters, the
        # card data 48 to 70, "&e=" to 73, the file data 64 to 137, "&c=" to
        # 140, the MAC 16 to the end.
        assert len(url) == 156 and url[70:73] == "&e=" and url[137:140] == "&c="
        fill(browser, "url", url)
        browser.find_element("id", "template").clear()
        if typed:
            fill(browser, "template", typed)
        browser.find_element("id", "verify").click()
        assert shows(browser, "marked", url) == url
        assert browser.find_element("id", "verdict").text == "Valid read"
        assert marked_parts(browser, "marked") == {
            "part-picc": url[22:70], "part-enc": url[73:137], "part-mac": url[140:156],
            "part-plain": "", "mac-window": url[73:140]}, typed

    # An LRP tag configured: 48 zeros of card data, the file data's 64.
    from selenium.webdriver.support.ui import Select
    browser.find_element("id", "tab-configure").click()
    fill(browser, "cfg_template", "https://t.example/a?{mac_start}p={picc}&e={enc}&c={mac}")
    Select(browser.find_element("id", "cfg_mode")).select_by_value("lrp")
    fill(browser, "cfg_file_data", "41" * 32)
    browser.find_element("id", "configure").click()
    wait_for_text(browser, "cfg_settings")
    configured = ("https://t.example/a?p=" + "0" * 48 + "&e=" + "A" * 32 + "0" * 32 + "&c=" +
                  "0" * 16)
    assert shows(browser, "cfg_url", configured) == configured
    # "https://t.example/a?" is 20 characters: the MAC input starts there.
    assert marked_parts(browser, "cfg_url") == {
        "part-picc": "0" * 48, "part-enc": "A" * 32 + "0" * 32, "part-mac": "0" * 16,
        "part-plain": "", "mac-window": configured[20:140]}

    # The spans came from the API; the page has no widths or names of its own.
    fetched = browser.execute_script(
        "return performance.getEntriesByType('resource').map((entry) => entry.name)")
    assert fetched.count("http://%s/api/template" % server.host) == 3
    script = server.get("/app.js")[2]
    assert not re.search(r"\b(14|16|32|48)\b", script)
    assert "picc_data" not in script and "cmac" not in script
    severe = [entry["message"] for entry in browser.get_log("browser")
              if entry["level"] == "SEVERE"]
    assert severe == []


def shows(driver, element_id, expected, timeout=15):
    """Whether the element comes to show expected (the words as they settle)."""
    from selenium.common.exceptions import TimeoutException
    from selenium.webdriver.support.ui import WebDriverWait
    try:
        WebDriverWait(driver, timeout).until(
            lambda d: d.find_element("id", element_id).text == expected)
    except TimeoutException:
        pass
    return driver.find_element("id", element_id).text


def test_a_status_word_is_named_from_the_servers_table(start_server, browser):
    server = start_server()
    browser.get("http://%s/" % server.host)
    assert not browser.find_element("id", "sw_answer").is_displayed()
    fill(browser, "sw", "91AE")
    assert shows(browser, "sw_name", "91AE: authentication error") == "91AE: authentication error"
    general = browser.find_element("id", "sw_meaning").text
    assert general.startswith("a wrong key, or a key right the session does not satisfy")
    # With the INS of an AuthenticateEV2First, the words of a key the tag
    # does not hold; of a command with none of its own, the general ones.
    own = ("the tag holds another key in this slot; give the key the tag has; a tag "
           "provisioned before holds its scheme's keys, not the factory's")
    fill(browser, "sw_ins", "71")
    assert shows(browser, "sw_meaning", own) == own
    fill(browser, "sw_ins", "AD")
    assert shows(browser, "sw_meaning", general) == general
    fill(browser, "sw_ins", "")
    cases = [
        ("0x6a82", "6A82: file or application not found"),
        ("91 1e", "911E: integrity error"),
        ("91XY", "Not a status word"),
        ("91FF", "91FF: unknown status"),
    ]
    for typed, name in cases:
        fill(browser, "sw", typed)
        assert shows(browser, "sw_name", name) == name, typed
    # The words came from the API; the page itself holds none.
    script = server.get("/app.js")[2]
    assert "authentication error" not in script.lower()
    severe = [entry["message"] for entry in browser.get_log("browser")
              if entry["level"] == "SEVERE"]
    assert severe == []
