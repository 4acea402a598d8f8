"""Type-checked only (mypy --strict, with the package's stub): the public
names as a user's program meets them. Never run."""

import asyncio

import ulmara


def errors(d: ulmara.Device) -> str:
    try:
        d.GetTime()
    except ulmara.DeviceError as e:
        return e.flag.name  # a DeviceError always carries the device's flag
    except ConnectionRefusedError as e:
        return str(e.errno)
    except ulmara.Error as e:
        return e.code
    return ""


def records(d: ulmara.Device, node: ulmara.FoundNode) -> bool:
    answer: ulmara.answers.GetNetworkInformation = d.GetNetworkInformation()
    dhcp: bool = answer.bDHCP and node.bDHCP
    backbone: bool = d.GetBackboneConfiguration().bEnabled
    return dhcp or backbone


def positions(site_json: str, event: ulmara.RangingData) -> list[float]:
    locator = ulmara.Locator(ulmara.Site.parse(site_json), kalman=True)
    fixes: list[ulmara.Fix] = locator.feed(event) + locator.flush_all()
    return [f.x for f in fixes if f.ok]


async def events(d: ulmara.Device) -> int:
    seen = 0
    async for event in d.events_async(kinds={"ranging", "transponder"}, maxsize=100):
        if isinstance(event, ulmara.TransponderReport) and event.transponder is not None:
            return seen
        if isinstance(event, ulmara.RangingData):
            seen += event.udwTimeOfFlight
    answer = await d.GetTimeAsync(timeout=1.0)
    return seen + answer.udwTime


def run(d: ulmara.Device) -> int:
    return asyncio.run(events(d))
