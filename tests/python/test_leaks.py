"""No reference or memory growth over many calls, answers and errors."""

import sys
import tracemalloc

import ulmara


def test_no_growth_over_100000_calls(device):
    relay = ulmara.Relay("0000000000000001", "0000000000000002", "92007A004D4C5599")
    colour = (3, 10, 20, 30)

    def work(n):
        for i in range(n):
            if i % 4 == 0:
                device.GetSerialNumber(relay=relay)
            elif i % 4 == 1:
                device.SetColor(*colour).dict()
            elif i % 4 == 2:
                try:
                    device.SetMACEthernet(b"short")
                except ulmara.WrongParametersError:
                    pass
            else:
                device.GetTime(timeout=5.0).udwTime

    work(5000)  # caches, interned names, the allocator's pools
    refs = (sys.getrefcount(relay), sys.getrefcount(None), sys.getrefcount(ulmara.answers.GetTime),
            sys.getrefcount(ulmara.tTVLResultFlag.TVLRF_NoError))
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    work(100_000)
    after = tracemalloc.get_traced_memory()[0]
    tracemalloc.stop()
    assert (sys.getrefcount(relay), sys.getrefcount(None), sys.getrefcount(ulmara.answers.GetTime),
            sys.getrefcount(ulmara.tTVLResultFlag.TVLRF_NoError)) == refs
    # A leak of one object per call would be megabytes; a few kB is noise.
    assert after - before < 64 * 1024
