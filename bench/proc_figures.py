"""What a long-running process holds: the figures the soak and the long
run watch for growth."""
import os

CLK_TCK = os.sysconf("SC_CLK_TCK")


def figures(pid):
    """RSS (KiB), open descriptors, threads, CPU seconds of a process."""
    rss = threads = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / CLK_TCK
    return rss, len(os.listdir("/proc/%d/fd" % pid)), threads, cpu
