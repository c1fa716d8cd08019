#!/usr/bin/env python3
"""The live page in a real browser: headless Chromium, driven through chromium-driver by
Selenium, against `dvp serve` polling `dvp sim --pty --live`.

It waits until the table shows the simulator's values of every register type, writes D100
from its write box and sees the simulator apply it (its --log) and the table follow, reads D100
once, ticks D0's trend and sees points arrive from the page's start, switches M1534 on and off
with its toggle and trends it as a bit, and takes a screenshot into the build tree. Against a PLC
at another station it sees no value shown for what was never read, the page say what to check,
and the server's log give the outcome of a write that was given up.

Usage: browser_test.py --dvp PATH --work DIR [--chromium PATH] [--chromedriver PATH]
(DVP_CHROMIUM and DVP_CHROMEDRIVER name the browser and its driver too; else PATH is searched.)
"""

import argparse
import os
import re
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_fixture import EXPECTED, Bench, request, wait_for  # noqa: E402

from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.common.exceptions import StaleElementReferenceException  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402


def find_tool(given, env, names):
    for candidate in [given, os.environ.get(env)] + [shutil.which(n) for n in names]:
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    sys.exit('browser_test: %s not found (set %s or pass its path)' % (names[0], env))


def start_browser(chromium, chromedriver, profile):
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for flag in ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
                 '--disable-background-networking', '--disable-component-update',
                 '--disable-sync', '--user-data-dir=' + profile, '--window-size=1500,1050']:
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument('--no-sandbox')  # Chromium's sandbox refuses to run as root
    options.set_capability('goog:loggingPrefs', {'browser': 'ALL'})
    service = Service(executable_path=chromedriver)
    return webdriver.Chrome(service=service, options=options)


def cell(driver, key, css):
    rows = driver.find_elements(By.CSS_SELECTOR, 'tr[data-item="%s"] %s' % (key, css))
    return rows[0].text if rows else None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--dvp', required=True)
    ap.add_argument('--work', required=True)
    ap.add_argument('--chromium')
    ap.add_argument('--chromedriver')
    args = ap.parse_args()
    chromium = find_tool(args.chromium, 'DVP_CHROMIUM', ['chromium', 'chromium-browser'])
    chromedriver = find_tool(args.chromedriver, 'DVP_CHROMEDRIVER', ['chromedriver'])
    os.makedirs(args.work, exist_ok=True)
    profile = tempfile.mkdtemp(prefix='dvp-chromium-')
    driver = None
    try:
        with Bench(args.dvp, args.work) as bench:
            driver = start_browser(chromium, chromedriver, profile)
            driver.set_page_load_timeout(30)
            driver.get(bench.url)

            # Every register type shows the simulator's value; bits read "on".
            def every_value():
                words = {'D4095', 'D4096', 'TV0', 'CV5', '32CV201'}
                for key, value in EXPECTED.items():
                    want = str(value) if key in words else ('on' if value else 'off')
                    if cell(driver, key, 'td.value') != want:
                        return None
                return True
            wait_for('the simulator\'s values in the table', every_value, timeout=60)
            d4095 = cell(driver, 'D4095', 'td.hex'), cell(driver, 'D4095', 'td.bin')
            assert d4095 == ('0x0FFF', '0000 1111 1111 1111'), d4095
            assert cell(driver, 'D4096', 'td.state') == 'ok', cell(driver, 'D4096', 'td.state')

            # The live values move: D0 counts, the 32-bit counter C200 climbs past 65535.
            first = cell(driver, 'D0', 'td.value')
            wait_for('D0 to count', lambda: cell(driver, 'D0', 'td.value') not in (first, ''),
                     timeout=30)
            wait_for('C200 to pass 65535',
                     lambda: int(cell(driver, '32CV200', 'td.value') or 0) > 65535, timeout=60)

            # A write from D100's box reaches the simulator, and the table follows.
            box = driver.find_element(By.CSS_SELECTOR, 'input.value[data-item="D100"]')
            box.clear()
            box.send_keys('4321')
            driver.find_element(By.CSS_SELECTOR, 'button.write-button[data-item="D100"]').click()
            wait_for('the write\'s result', lambda: 'served' in (cell(driver, 'D100', 'td.result') or ''),
                     timeout=30)
            wait_for('the simulator to apply D100=4321', lambda: 4321 in bench.sim_writes('D100'),
                     timeout=30)
            wait_for('the table to show D100 = 4321',
                     lambda: cell(driver, 'D100', 'td.value') == '4321', timeout=30)

            # A one-shot read answers with the value.
            driver.find_element(By.CSS_SELECTOR, 'button.read-button[data-item="D100"]').click()
            wait_for('the read\'s result',
                     lambda: cell(driver, 'D100', 'td.result') == 'read served: 4321', timeout=30)

            # Ticking D0 puts it in the trend, and points keep arriving.
            driver.find_element(By.CSS_SELECTOR, 'input[type=checkbox][data-item="D0"]').click()
            points = 'return (dvpPage.trend.data.datasets[0] || {data: []}).data.length'
            n = wait_for('D0 in the trend', lambda: driver.execute_script(points), timeout=30)
            wait_for('more trend points', lambda: driver.execute_script(points) > n + 3,
                     timeout=30)
            label = driver.execute_script('return dvpPage.trend.data.datasets[0].label')
            assert label == 'D0', label
            # The trend starts with the page: its first point at 0 s, not after the first push.
            first_x = driver.execute_script('return dvpPage.history.get("D0")[0].x')
            assert first_x == 0, first_x

            # A writable bit has an on/off switch, and bits have trends too.
            toggle = 'button.toggle-button[data-item="M1534"]'
            assert cell(driver, 'M1534', 'td.value') == 'off'
            assert driver.find_element(By.CSS_SELECTOR, toggle).text == 'switch on'
            driver.find_element(By.CSS_SELECTOR, toggle).click()
            wait_for('the simulator to apply M1534=1', lambda: 1 in bench.sim_writes('M1534'),
                     timeout=30)
            wait_for('the table to show M1534 on',
                     lambda: cell(driver, 'M1534', 'td.value') == 'on', timeout=30)
            wait_for('the switch to offer off',
                     lambda: driver.find_element(By.CSS_SELECTOR, toggle).text == 'switch off')
            driver.find_element(By.CSS_SELECTOR, toggle).click()
            wait_for('the simulator to apply M1534=0', lambda: bench.sim_writes('M1534')[-1:] == [0],
                     timeout=30)
            assert not driver.find_elements(By.CSS_SELECTOR, 'input.value[data-item="M1534"]')
            driver.find_element(By.CSS_SELECTOR, 'input[type=checkbox][data-item="M1534"]').click()
            bit = ('return dvpPage.trend.data.datasets.filter(d => d.label === "M1534")'
                   '.map(d => [d.stepped, d.data.map(p => p.y)])[0]')
            wait_for('M1534 on and off in the trend',
                     lambda: (driver.execute_script(bit) or [False, []])[0]
                     and {0, 1} <= set(driver.execute_script(bit)[1]), timeout=30)

            # The line statistics and the trace are filled in.
            wait_for('statistics', lambda: driver.find_elements(By.CSS_SELECTOR, 'dd[data-stat="tps"]'))
            trace = driver.find_element(By.ID, 'trace').text
            assert 'fn 03' in trace and 'accepted' in trace, trace[:400]
            assert driver.find_element(By.ID, 'link').text == 'live'

            # The whole page in one picture: the window as tall as the page.
            height = driver.execute_script('return document.documentElement.scrollHeight')
            driver.set_window_size(1500, height + 140)
            time.sleep(1)  # a push or two at the new size
            shot = os.path.join(args.work, 'serve-page.png')
            driver.save_screenshot(shot)
            print('browser_test: screenshot', shot)

            errors = [e for e in driver.get_log('browser') if e.get('level') == 'SEVERE']
            assert not errors, errors
            assert not driver.find_elements(By.CSS_SELECTOR, 'input.value[data-item="X17"]')

        # A PLC at station 2 polled at station 1: nothing is ever read. No value is shown, only
        # the state; the page says what to check, and a write given up is logged with its
        # outcome.
        with Bench(args.dvp, os.path.join(args.work, 'silent'), items=['D100', 'M0'],
                   sim_args=['--stations', '2'],
                   serve_args=['--timeout-ms', '100', '--retries', '0']) as bench:
            driver.get(bench.url)
            wait_for('D100 given up',
                     lambda: cell(driver, 'D100', 'td.state') == 'given up (41)', timeout=30)
            for key in ['D100', 'M0']:
                assert cell(driver, key, 'td.value') == '', cell(driver, key, 'td.value')
                assert cell(driver, key, 'td.hex') == '', cell(driver, key, 'td.hex')
                assert cell(driver, key, 'td.age') == 'never', cell(driver, key, 'td.age')
            status, values = request(bench.url + 'api/values')
            assert status == 200 and values == {'D100': None, 'M0': None}, (status, values)
            wait_for('what to check',
                     lambda: 'no answer at all' in driver.find_element(By.ID, 'findings').text)
            assert driver.find_element(By.ID, 'findings-box').is_displayed()
            box = driver.find_element(By.CSS_SELECTOR, 'input.value[data-item="D100"]')
            box.send_keys('5\n')
            wait_for('the write given up',
                     lambda: 'given up' in (cell(driver, 'D100', 'td.result') or ''), timeout=30)
            wait_for('the log line of the write given up',
                     lambda: re.search(r'^dvp serve: write D100=5 from page 127\.0\.0\.1:\d+: '
                                       r'given up: no answer \(41\)$', bench.serve.stderr(),
                                       re.M), timeout=10)

        # Three PLCs on the line, station 3 falls silent: the Stations box shows each station's
        # state, 3 in "no answer" with the reason, and "ok" again once it is back.
        silence = os.path.join(args.work, 'stations-silent')
        if os.path.exists(silence):
            os.remove(silence)
        with Bench(args.dvp, os.path.join(args.work, 'stations'),
                   items=['1/D100', '2/D100', '3/D100'],
                   sim_args=['--stations', '1,2,3', '--silence-file', silence],
                   serve_args=['--multi-station', '--timeout-ms', '100', '--retries', '0',
                               '--station-probe-ms', '200', '--station-probe-max-ms', '400']) as bench:
            driver.get(bench.url)

            def station_state(n):
                # The box is drawn anew with every update: a row found may be gone a moment
                # later, and is then looked for again.
                try:
                    rows = driver.find_elements(By.CSS_SELECTOR,
                                                '#stations tr[data-station="%d"]' % n)
                    return rows[0].get_attribute('data-state') if rows else None
                except StaleElementReferenceException:
                    return None
            wait_for('every station ok', lambda: all(station_state(n) == 'ok' for n in (1, 2, 3)),
                     timeout=30)
            assert driver.find_element(By.ID, 'stations-section').is_displayed()
            with open(silence, 'w') as f:
                f.write('3')
            wait_for('station 3 no answer', lambda: station_state(3) == 'no answer', timeout=30)
            row = driver.find_element(By.CSS_SELECTOR, '#stations tr[data-station="3"]').text
            assert 'no answer (41)' in row, row
            wait_for('3/D100 no longer ok',
                     lambda: cell(driver, '3/D100', 'td.state') not in (None, '', 'ok'), timeout=30)
            # Station 1 goes on beside it (a timeout of 100 ms with no retries may give one of
            # its reads up on a loaded machine: it is read again at the next scan).
            wait_for('station 1 and 1/D100 ok beside the silent station',
                     lambda: station_state(1) == 'ok'
                     and cell(driver, '1/D100', 'td.state') == 'ok', timeout=30)
            os.remove(silence)
            wait_for('station 3 ok again', lambda: station_state(3) == 'ok', timeout=30)
            wait_for('3/D100 ok again', lambda: cell(driver, '3/D100', 'td.state') == 'ok',
                     timeout=30)

        # A server that asks for a token: the page takes it from the address it was opened
        # with (#token=...), drops it from the address bar, and sends it with its writes.
        with Bench(args.dvp, os.path.join(args.work, 'token'), http='0.0.0.0:0',
                   items=['D100']) as bench:
            token = bench.serve.wait_line(r'token (\S+) \(generated\)').group(1)
            driver.get(bench.url + '#token=' + token)
            wait_for('the token box', lambda: driver.find_element(By.ID, 'token').is_displayed())
            assert driver.find_element(By.ID, 'token').get_attribute('value') == token
            assert '#token' not in driver.current_url, driver.current_url
            wait_for('D100 in the table', lambda: cell(driver, 'D100', 'td.value') == '0')
            box = driver.find_element(By.CSS_SELECTOR, 'input.value[data-item="D100"]')
            box.send_keys('77\n')  # Enter sends it too
            wait_for('the write with the token',
                     lambda: 'served' in (cell(driver, 'D100', 'td.result') or ''), timeout=30)
            wait_for('the simulator to apply D100=77', lambda: 77 in bench.sim_writes('D100'))
            # Without the token the same box is refused, and says so.
            driver.find_element(By.ID, 'token').clear()
            box.clear()
            box.send_keys('78\n')
            wait_for('the refusal',
                     lambda: 'token' in (cell(driver, 'D100', 'td.result') or ''), timeout=30)
            assert 78 not in bench.sim_writes('D100')
    except BaseException:
        if driver:
            driver.save_screenshot(os.path.join(args.work, 'serve-page-failed.png'))
            print('browser_test: page text at the failure:\n' + driver.find_element(By.TAG_NAME, 'body').text)
            print('browser_test: browser log:', driver.get_log('browser'))
        raise
    finally:
        if driver:
            driver.quit()
        shutil.rmtree(profile, ignore_errors=True)
    print('browser_test: passed')


if __name__ == '__main__':
    main()
