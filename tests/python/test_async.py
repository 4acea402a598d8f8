"""The awaitable forms: futures of the running loop, completed from the receive thread."""

import asyncio

import pytest

import ulmara


def test_a_dozen_concurrent_awaited_calls(device):
    async def main():
        # Calls of different kinds run at the same time: the colours are written first.
        calls = [device.SetColorAsync(i % 8, i, 2 * i, 3 * i) for i in range(4)]
        await asyncio.gather(*calls)
        calls += [device.GetTimeAsync() for _ in range(4)]
        calls += [device.GetSerialNumberAsync(), device.GetInfoAsync(), device.GetHardwareIDAsync(),
                  device.GetColorAsync(ubColorIndex=1, timeout=3.0)]
        return await asyncio.gather(*calls)  # the four done ones give their answers again

    answers = asyncio.run(main())
    assert len(answers) == 12
    assert [a.ubColorIndex for a in answers[:4]] == [0, 1, 2, 3]
    assert all(type(a) is ulmara.answers.GetTime for a in answers[4:8])
    assert (answers[11].ubColorR, answers[11].ubColorG, answers[11].ubColorB) == (1, 2, 3)


def test_awaited_failures_raise_the_blocking_forms_errors(simulator):
    sim = simulator("--fault", "error:GetInfo:5", "--fault", "deaf:2")
    d = ulmara.Device()
    d.open(sim.address, call_timeout=0.3)

    async def main():
        with pytest.raises(ulmara.DeviceError) as raised:
            await d.GetInfoAsync()
        assert raised.value.flag is ulmara.tTVLResultFlag.TVLRF_SequenceError
        with pytest.raises(ulmara.WrongParametersError):
            await d.SetMACEthernetAsync(b"123")
        await d.GetTimeAsync()  # a refused call sent nothing: this is the second request
        # The device stops reading here: the awaited call ends in a time-out, not a hang.
        with pytest.raises(ulmara.TimeoutError):
            await d.GetTimeAsync()

    asyncio.run(main())
    d.close()


def test_async_outside_a_running_loop_and_cancelled_futures(device):
    with pytest.raises(RuntimeError):
        device.GetTimeAsync()

    async def main():
        pending = device.GetTimeAsync()
        pending.cancel()
        # The answer still comes and is dropped; the next call is not given it.
        answer = await device.GetSerialNumberAsync()
        assert type(answer) is ulmara.answers.GetSerialNumber
        assert (await device.GetTimeAsync()).flag == ulmara.tTVLResultFlag.TVLRF_NoError

    asyncio.run(main())


def test_async_for_over_events_bounded_with_drops_and_the_transponder_report(simulator):
    sim = simulator("--quiet", "--ranging", "200")
    d = ulmara.Device()
    d.open(sim.address)

    async def main():
        stream = d.events_async(kinds={"ranging", "transponder"}, maxsize=3)
        seen = []
        async for event in stream:
            seen.append(event)
            if len(seen) == 1:
                # Not reading: the queue overflows, its oldest events are dropped.
                while stream.received < 20:
                    await asyncio.sleep(0.01)
                assert stream.pending == 3 and stream.dropped >= 16
                await d.OpenTransponderDataChannelAsync("DWN_DW1000A", "1000A0004D4C5502")
            if isinstance(event, ulmara.TransponderReport):
                break
        assert all(type(e) in (ulmara.RangingData, ulmara.TransponderReport) for e in seen)
        assert seen[-1].kind == "transponder" and seen[-1].dict()["event"] == "TransponderReport"
        # A wait cut short by wait_for leaves the iterator usable; close() ends the iteration.
        idle = d.events_async(kinds={"state"})
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(idle.__anext__(), 0.05)
        idle.close()
        assert [e async for e in idle] == []
        assert type(await stream.__anext__()) in (ulmara.RangingData, ulmara.TransponderReport)
        stream.close()
        rest = [e async for e in stream]
        assert stream.received == len(seen) + 1 + len(rest) + stream.dropped

    asyncio.run(main())
    d.close()
