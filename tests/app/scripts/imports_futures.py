import concurrent.futures.thread
