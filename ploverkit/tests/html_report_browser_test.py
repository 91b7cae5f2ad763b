#!/usr/bin/python3
"""The HTML report in a real headless browser.

Runs the bench with --html on a snapshot, opens the page from file:// in
Debian's chromium through chromedriver, and checks that the page logs no
console error, that the summary table has a row per phase, that the heatmap
and the timeline are drawn (non-blank canvas pixels), that hovering a
transfer shows its details, that clicking it marks its tiles and that a
phase without transfers draws without errors. It saves a screenshot and
prints the page's size and drawing time.

Exits 77 (a skipped test for ctest) when chromium is not installed.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
SKIPPED = 77

# Counts the pixels of a canvas that are not white, and those close to a colour.
COUNT_PIXELS = """
const [canvas, rgb] = arguments;
const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
let inked = 0, matching = 0;
for (let i = 0; i < data.length; i += 4) {
  if (data[i] < 250 || data[i + 1] < 250 || data[i + 2] < 250) inked++;
  if (rgb && Math.abs(data[i] - rgb[0]) + Math.abs(data[i + 1] - rgb[1]) + Math.abs(data[i + 2] - rgb[2]) < 12) matching++;
}
return [inked, matching, canvas.width * canvas.height];
"""
SEND_BLUE = [0x3B, 0x6F, 0xD6]
CRITICAL_RED = [0xD2, 0x3C, 0x3C]
SELECTED_LANE = [0xFF, 0xF3, 0xC4]


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def browser():
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    profile = tempfile.mkdtemp(prefix="ploverkit-chromium-")
    # Without the networking flags the browser's own connections are refused
    # on a closed network and show up as noise; the page itself needs none.
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--disable-dev-shm-usage", "--window-size=1400,2000", "--user-data-dir=" + profile):
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER), options=options)
    return driver, profile


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bench", required=True, help="the built bench")
    parser.add_argument("--snapshot", required=True)
    parser.add_argument("--screenshot", required=True, help="where to save the screenshot (PNG)")
    parser.add_argument("--phase", action="append", default=[], help="passed on to the bench")
    arguments = parser.parse_args()
    if not (os.access(CHROMIUM, os.X_OK) and os.access(CHROMEDRIVER, os.X_OK)):
        print("SKIP: chromium or chromedriver is not installed")
        return SKIPPED
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By

    work = tempfile.mkdtemp(prefix="ploverkit-html-")
    page = os.path.join(work, "report.html")
    command = [arguments.bench, arguments.snapshot, "--html", page]
    for phase in arguments.phase:
        command += ["--phase", phase]
    run = subprocess.run(command, capture_output=True, text=True)
    if run.returncode != 0:
        fail("the bench failed: " + run.stderr)
    phase_lines = [line for line in run.stdout.splitlines() if line.startswith("phase=")]

    driver, profile = browser()
    try:
        driver.get("file://" + page)
        report = driver.execute_script("return window.ploverkitReport && window.ploverkitReport.drawnAt")
        if report is None:
            fail("the page's script did not finish")
        painted = None
        for _ in range(100):
            painted = driver.execute_script("return window.ploverkitReport.paintedAt")
            if painted is not None:
                break
            time.sleep(0.05)
        if painted is None:
            fail("the page never painted")

        rows = driver.find_elements(By.CSS_SELECTOR, "#summary-table tbody tr")
        if len(rows) != len(phase_lines):
            fail(f"summary has {len(rows)} rows for {len(phase_lines)} phases")
        headings = [th.text for th in driver.find_elements(By.CSS_SELECTOR, "#summary-table th")]
        for key in ("phase", "transfers", "horizonCycles", "scheduleCodegenMedianMs", "invariants",
                    "scheduleCodegenCv", "latencyGapCycles"):
            if key not in headings:
                fail(f"summary lacks the column {key}: {headings}")

        heatmap = driver.find_element(By.CSS_SELECTOR, "canvas.heatmap")
        timeline = driver.find_element(By.CSS_SELECTOR, "canvas.timeline")
        inked, _, total = driver.execute_script(COUNT_PIXELS, heatmap, None)
        if inked < total // 4:
            fail(f"the heatmap is nearly blank: {inked} of {total} pixels drawn")
        _, blue, _ = driver.execute_script(COUNT_PIXELS, timeline, SEND_BLUE)
        _, red, _ = driver.execute_script(COUNT_PIXELS, timeline, CRITICAL_RED)
        if blue == 0 or red == 0:
            fail(f"the timeline lacks sends ({blue} pixels) or the critical path ({red} pixels)")

        # Hover the busiest tile's first send: its details appear.
        driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", timeline)
        transfer = driver.execute_script(
            "const v = window.ploverkitReport.views[0]; const t = v.p.tiles.filter(t => t.sendActs.length)"
            ".sort((a, b) => (b.send + b.receive) - (a.send + a.receive))[0]; return t.sendActs[0].transfer")
        point = driver.execute_script("return window.ploverkitReport.views[0].locate(arguments[0])", transfer)
        box = driver.execute_script("const r = arguments[0].getBoundingClientRect(); return [r.left, r.top, r.width, r.height]",
                                    timeline)
        dx = round(point["x"] - (box[0] + box[2] / 2))
        dy = round(point["y"] - (box[1] + box[3] / 2))
        ActionChains(driver).move_to_element_with_offset(timeline, dx, dy).perform()
        tip = driver.find_element(By.ID, "tooltip")
        if not tip.is_displayed() or not tip.text.startswith(f"transfer {transfer}"):
            fail(f"hovering transfer {transfer} shows {tip.text!r}")
        for detail in ("cycles", "address 0x", "words", "completion", "depends on"):
            if detail not in tip.text:
                fail(f"the hover details lack {detail!r}: {tip.text!r}")

        # Clicking it selects it and marks its tiles' lanes.
        ActionChains(driver).click().perform()
        selected = driver.find_element(By.CSS_SELECTOR, ".selection").text
        if not selected.startswith(f"transfer {transfer}"):
            fail(f"clicking transfer {transfer} selects {selected!r}")
        _, marked, _ = driver.execute_script(COUNT_PIXELS, timeline, SELECTED_LANE)
        if marked == 0:
            fail("clicking a transfer marks none of its tiles")

        errors = [entry for entry in driver.get_log("browser") if entry["level"] == "SEVERE"]
        if errors:
            fail("console errors: " + "; ".join(entry["message"] for entry in errors))

        # A phase without transfers draws empty panels without errors.
        empty = os.path.join(work, "empty.json")
        with open(empty, "w") as out:
            out.write('{"schema_version":3,"tile_count":4,"phases":[{"phase":3,"transfers":[]}]}')
        run = subprocess.run([arguments.bench, empty, "--html", page + ".empty.html"], capture_output=True, text=True)
        if run.returncode != 0:
            fail("the bench failed on an empty phase: " + run.stderr)
        driver.get("file://" + page + ".empty.html")
        if driver.execute_script("return window.ploverkitReport.views.length") != 1:
            fail("the empty phase's page has no phase view")
        errors = [entry for entry in driver.get_log("browser") if entry["level"] == "SEVERE"]
        if errors:
            fail("console errors on an empty phase: " + "; ".join(entry["message"] for entry in errors))
        driver.get("file://" + page)
        ActionChains(driver).click(driver.find_element(By.TAG_NAME, "h1")).perform()
        timeline = driver.find_element(By.CSS_SELECTOR, "canvas.timeline")
        heatmap = driver.find_element(By.CSS_SELECTOR, "canvas.heatmap")
        driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", timeline)
        point = driver.execute_script("return window.ploverkitReport.views[0].locate(arguments[0])", transfer)
        box = driver.execute_script("const r = arguments[0].getBoundingClientRect(); return [r.left, r.top, r.width, r.height]",
                                    timeline)
        ActionChains(driver).move_to_element_with_offset(
            timeline, round(point["x"] - (box[0] + box[2] / 2)), round(point["y"] - (box[1] + box[3] / 2))).click().perform()

        # The screenshot shows the top of the page with the selected transfer
        # hovered.
        driver.execute_script("window.scrollTo(0, 0)")
        point = driver.execute_script("return window.ploverkitReport.views[0].locate(arguments[0])", transfer)
        box = driver.execute_script("const r = arguments[0].getBoundingClientRect(); return [r.left, r.top, r.width, r.height]",
                                    timeline)
        ActionChains(driver).move_to_element_with_offset(
            timeline, round(point["x"] - (box[0] + box[2] / 2)), round(point["y"] - (box[1] + box[3] / 2))).perform()
        os.makedirs(os.path.dirname(os.path.abspath(arguments.screenshot)), exist_ok=True)
        if not driver.save_screenshot(arguments.screenshot):
            fail("the screenshot could not be saved")
        print(f"page {os.path.getsize(page)} bytes; drawn {report:.0f} ms and painted {painted:.0f} ms "
              "after navigation started")
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
