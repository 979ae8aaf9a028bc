"""A stand-in for the MCP SDK's FastMCP surface the bridge uses: a server object whose `tool`
decorator registers coroutines, and a Context that collects log messages."""


class Context:
    def __init__(self):
        self.logs = []

    async def info(self, message):
        self.logs.append(message)


class FastMCP:
    def __init__(self, name, instructions=None, **kwargs):
        self.name = name
        self.instructions = instructions
        self.tools = {}

    def tool(self, description=None, **kwargs):
        def register(fn):
            self.tools[fn.__name__] = fn
            return fn
        return register

    def run(self):
        raise RuntimeError("the stand-in server does not speak stdio")
