"""What the tool's end-to-end scripts share: a check that prints what it
confirmed and stops the script at the first that fails."""


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)
    print("ok:", what)
