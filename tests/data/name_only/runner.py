from threads import Thread


class Runner(Thread):
    def run(self):
        return self.join()


def wait_for(worker):
    return worker.join()
