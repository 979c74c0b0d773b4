"""An asyncio application: updates arrive with `async for`, driven by the
consumer's notify socket, while another task of the same loop keeps
running (here a timer that prints each second's count).

    async_consumer.py USER:PASSWORD@HOST:PORT SERVICE SECONDS KEY...

For example:
    kvnfeed --port 6681 --rate 20 &
    PYTHONPATH=build/release/python python3 examples/python/async_consumer.py \\
        demo:demo@127.0.0.1:6681 KVN1 3 SIM0001 SIM0002 SIM0003
"""

import asyncio
import sys

import kvnrt


async def main():
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    connection, service, seconds, keys = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4:]
    kvnrt.log_level(3)
    mids = {}
    count = 0

    async def timer():
        for second in range(1, int(seconds) + 1):
            await asyncio.sleep(1)
            print(f"tick {second}: {count} updates so far")

    with kvnrt.Consumer(connection) as consumer:
        consumer.subscribe_many(service, keys)
        timer_task = asyncio.create_task(timer())

        async def consume():
            nonlocal count
            async for u in consumer.aupdates():
                count += 1
                rec = consumer.record(service, u.key)
                mids[u.key] = (rec["BID_1"] + rec["ASK_1"]) / 2

        try:
            await asyncio.wait_for(consume(), seconds + 0.5)
        except asyncio.TimeoutError:
            pass
        await timer_task
    for key in keys:
        print(f"{key} mid {mids.get(key)}")
    print(f"done: {count} updates")


if __name__ == "__main__":
    asyncio.run(main())
