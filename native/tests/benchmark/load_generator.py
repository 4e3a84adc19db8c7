"""The benchmarks' own load generator: busy loops, a number per CPU, so that "loaded" means the
same on every run whatever else the machine does."""
import multiprocessing
import os


def _busy():
    while True:
        pass


class Load:
    def __init__(self, per_core):
        self.procs = [multiprocessing.Process(target=_busy, daemon=True) for _ in range(per_core * os.cpu_count())]
        for p in self.procs:
            p.start()

    def stop(self):
        for p in self.procs:
            p.terminate()
        for p in self.procs:
            p.join()
