#!/usr/bin/env python3
"""The page's tags in a real browser (headless Chromium through chromium-driver and Selenium),
against `dvp serve --config FILE` polling `dvp sim --pty --live`: rows by tag name under their
group headings with unit, description and address; a write in engineering units that asks for
confirmation first (nothing reaches the simulator before), refuses a value outside the limits
at once, and can be cancelled; each trended series on an axis of its own.

Usage: tag_browser_test.py --dvp PATH --work DIR [--chromium PATH] [--chromedriver PATH]"""

import argparse
import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'serve'))
from browser_test import find_tool, start_browser  # noqa: E402
from serve_fixture import Process, SANITIZER_MARKS, sim_log_writes, wait_for  # noqa: E402

from selenium.webdriver.common.by import By  # noqa: E402

TAGS = '''
[[tag]]
name = "level"
address = "D200"
type = "float32"
unit = "l"
description = "Tank 1 level"
group = "Tank 1"
writable = true
min = 0.0
max = 250.0

[[tag]]
name = "pump"
address = "D100.3"
description = "Pump running"
group = "Tank 1"
writable = true

[[tag]]
name = "counter"
address = "32CV200"
description = "Bottles"
group = "Line"

[[tag]]
name = "ticks"
address = "D0"
scale = { gain = 0.5, offset = 0 }
unit = "s"
'''


def text(driver, css):
    found = driver.find_elements(By.CSS_SELECTOR, css)
    return found[0].text if found else None


def write_frames(log):
    if not os.path.exists(log):
        return []
    with open(log) as f:
        return [line for line in f if ' rx :0110' in line or ' rx :0105' in line]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--dvp', required=True)
    ap.add_argument('--work', required=True)
    ap.add_argument('--chromium')
    ap.add_argument('--chromedriver')
    args = ap.parse_args()
    chromium = find_tool(args.chromium, 'DVP_CHROMIUM', ['chromium', 'chromium-browser'])
    chromedriver = find_tool(args.chromedriver, 'DVP_CHROMEDRIVER', ['chromedriver'])
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    profile = tempfile.mkdtemp(prefix='dvp-chromium-')
    log = os.path.join(args.work, 'sim.log')
    sim = Process('sim', [args.dvp, 'sim', '--pty', '--live', '--log', log, '--set', 'D200=0',
                          '--set', 'D201=0x4148', '--set', 'D100=0x0008'], args.work)
    serve = driver = None
    try:
        pty = sim.wait_line(r'^(/dev/\S+)$').group(1)
        config = os.path.join(args.work, 'tags.toml')
        with open(config, 'w') as f:
            f.write('[line]\nport = "%s"\n[page]\nhttp = "127.0.0.1:0"\n[poll]\nitems = ["D10"]\n'
                    % pty + TAGS)
        serve = Process('serve', [args.dvp, 'serve', '--config', config], args.work)
        url = serve.wait_line(r'the page is at (http://\S+/)').group(1)
        driver = start_browser(chromium, chromedriver, profile)
        driver.set_page_load_timeout(30)
        driver.get(url)

        # Rows by name, under their groups, with unit, description and address.
        wait_for('the level in litres',
                 lambda: text(driver, 'tr[data-tag="level"] td.value') == '12.5', timeout=60)
        assert text(driver, 'tr[data-tag="level"] td.unit') == 'l'
        assert text(driver, 'tr[data-tag="level"] td.description') == 'Tank 1 level'
        assert text(driver, 'tr[data-tag="level"] td.address') == 'D200'
        assert text(driver, 'tr[data-tag="pump"] td.value') == 'on'
        order = driver.execute_script(
            'return [...document.querySelectorAll("#tags tbody tr")].map('
            'r => r.dataset.group ? "#" + r.dataset.group : r.dataset.tag)')
        assert order == ['ticks', '#Tank 1', 'level', 'pump', '#Line', 'counter'], order
        box = driver.find_element(By.CSS_SELECTOR, 'input.value[data-tag="level"]')
        assert box.get_attribute('placeholder') == '0 .. 250 l', box.get_attribute('placeholder')
        assert not driver.find_elements(By.CSS_SELECTOR, 'input.value[data-tag="counter"]')

        # A write asks first: nothing reaches the simulator until it is confirmed.
        before = len(write_frames(log))
        box.clear()
        box.send_keys('100.25')
        driver.find_element(By.CSS_SELECTOR, 'button.write-button[data-tag="level"]').click()
        wait_for('the question', lambda: 'write 100.25 l to level?' in (
            text(driver, 'tr[data-tag="level"] .question') or ''))
        time.sleep(0.5)
        assert len(write_frames(log)) == before, 'written before it was confirmed'
        driver.find_element(By.CSS_SELECTOR, 'button.confirm-button[data-tag="level"]').click()
        wait_for('the write served',
                 lambda: 'served' in (text(driver, 'tr[data-tag="level"] td.result') or ''),
                 timeout=30)
        assert sim_log_writes(log, 'D201')[-1:] == [0x42C8], sim_log_writes(log, 'D201')
        assert len(write_frames(log)) == before + 1
        wait_for('the level read back',
                 lambda: text(driver, 'tr[data-tag="level"] td.value') == '100.25', timeout=30)

        # Outside the limits: refused at once, no question; a cancelled one sends nothing.
        box.clear()
        box.send_keys('300')
        driver.find_element(By.CSS_SELECTOR, 'button.write-button[data-tag="level"]').click()
        wait_for('the refusal', lambda: 'outside the limits 0 .. 250 l' in (
            text(driver, 'tr[data-tag="level"] td.result') or ''))
        assert not driver.find_elements(By.CSS_SELECTOR, 'button.confirm-button[data-tag="level"]')
        box.clear()
        box.send_keys('50')
        driver.find_element(By.CSS_SELECTOR, 'button.write-button[data-tag="level"]').click()
        driver.find_element(By.CSS_SELECTOR, 'button.cancel-button[data-tag="level"]').click()
        assert not driver.find_elements(By.CSS_SELECTOR, 'tr[data-tag="level"] .question')
        # The pump's switch asks too, then writes the register with its bit cleared.
        driver.find_element(By.CSS_SELECTOR, 'button.toggle-button[data-tag="pump"]').click()
        wait_for('the pump question', lambda: 'write off to pump?' in (
            text(driver, 'tr[data-tag="pump"] .question') or ''))
        driver.find_element(By.CSS_SELECTOR, 'button.confirm-button[data-tag="pump"]').click()
        wait_for('the pump off', lambda: sim_log_writes(log, 'D100')[-1:] == [0], timeout=30)
        time.sleep(0.5)
        assert len(write_frames(log)) == before + 2, write_frames(log)[before:]

        # Each trended series on its own axis: a counter beside seconds is not flattened.
        for name in ['ticks', 'counter']:
            driver.find_element(By.CSS_SELECTOR, 'input[type=checkbox][data-tag="%s"]'
                                % name).click()
        driver.find_element(By.CSS_SELECTOR, 'input[type=checkbox][data-item="D10"]').click()
        axes = ('return dvpPage.trend.data.datasets.map(d => [d.label, d.yAxisID, d.data.length])')
        wait_for('three series with points', lambda: all(
            n > 2 for _, _, n in driver.execute_script(axes)) and len(
            driver.execute_script(axes)) == 3, timeout=30)
        series = driver.execute_script(axes)
        assert [s[0] for s in series] == ['D10', 'ticks (s)', 'counter'], series
        assert len({s[1] for s in series}) == 3, series
        titles = driver.execute_script(
            'return Object.entries(dvpPage.trend.options.scales).filter(([k]) => k !== "x")'
            '.map(([k, s]) => s.title.text)')
        assert titles == ['D10', 'ticks (s)', 'counter'], titles

        shot = os.path.join(args.work, 'tags-page.png')
        driver.set_window_size(1500, driver.execute_script(
            'return document.documentElement.scrollHeight') + 140)
        time.sleep(1)
        driver.save_screenshot(shot)
        print('tag_browser_test: screenshot', shot)
        errors = [e for e in driver.get_log('browser') if e.get('level') == 'SEVERE']
        assert not errors, errors
    finally:
        if driver:
            driver.quit()
        for p in [serve, sim]:
            if p:
                p.stop()
        for p in [serve, sim]:
            for mark in SANITIZER_MARKS:
                if p and mark in p.stderr():
                    raise AssertionError('%s: %s' % (p.name, p.stderr()[:4000]))
        shutil.rmtree(profile, ignore_errors=True)
    print('tag_browser_test: passed')


if __name__ == '__main__':
    main()
