// node-opcua's client, driven line by line by tests/opcua/opcua_test.py: one JSON command per
// line on stdin, one JSON answer per line on stdout ({"id":N,...}); data changes of a
// subscription come as {"event":"change",...} lines whenever they arrive.
//
//   node opcua_client.js URL [--user NAME --password TEXT]
//
// Node ids are given as the tag's string id ("D100", "dvp:line") in dvp serve's namespace, or
// as "i=85" for namespace 0.
'use strict';

const readline = require('readline');
const {
    OPCUAClient,
    AttributeIds,
    DataType,
    ClientSubscription,
    ClientMonitoredItem,
    TimestampsToReturn,
    DataChangeFilter,
    DataChangeTrigger,
    DeadbandType,
    BrowseDirection,
    MessageSecurityMode,
    SecurityPolicy,
    UserTokenType,
} = require('node-opcua-client');

const NAMESPACE = 'urn:deltadvp:dvp-serve';

function out(obj) {
    process.stdout.write(JSON.stringify(obj) + '\n');
}

function argValue(name) {
    const i = process.argv.indexOf(name);
    return i > 0 ? process.argv[i + 1] : undefined;
}

function plain(value) {
    if (value === null || value === undefined) return null;
    if (typeof value === 'bigint') return Number(value);
    if (Array.isArray(value)) return value.map(plain);
    if (typeof value === 'object') {
        if (value.toJSON) return value.toJSON();
        return String(value);
    }
    return value;
}

async function main() {
    const url = process.argv[2];
    const client = OPCUAClient.create({
        endpointMustExist: false,
        connectionStrategy: { maxRetry: 1, initialDelay: 100, maxDelay: 200 },
        securityMode: MessageSecurityMode.None,
        securityPolicy: SecurityPolicy.None,
        requestedSessionTimeout: 60000,
    });
    await client.connect(url);
    const user = argValue('--user');
    const session = await client.createSession(
        user ? { type: UserTokenType.UserName, userName: user, password: argValue('--password') }
             : undefined);
    const namespaces = await session.readNamespaceArray();
    const ns = namespaces.indexOf(NAMESPACE);
    const id = (text) => (/^(i|s|ns)=/.test(text) ? text : `ns=${ns};s=${text}`);
    let subscription = null;

    const handlers = {
        async browse(cmd) {
            const result = await session.browse({
                nodeId: id(cmd.node),
                browseDirection: BrowseDirection.Forward,
                referenceTypeId: 'HierarchicalReferences',
                includeSubtypes: true,
                resultMask: 63,
            });
            return {
                status: result.statusCode.name,
                children: result.references.map((r) => ({
                    name: r.browseName.name,
                    node: r.nodeId.toString(),
                    nodeClass: r.nodeClass.toString(),
                })),
            };
        },
        async read(cmd) {
            const values = await session.read(cmd.nodes.map((n) => ({
                nodeId: id(n),
                attributeId: AttributeIds[cmd.attribute || 'Value'],
            })), 0);
            return {
                values: values.map((dv) => ({
                    status: dv.statusCode.name,
                    type: dv.value ? DataType[dv.value.dataType] : null,
                    value: dv.value ? plain(dv.value.value) : null,
                    source: dv.sourceTimestamp ? dv.sourceTimestamp.toISOString() : null,
                    server: dv.serverTimestamp ? dv.serverTimestamp.toISOString() : null,
                })),
            };
        },
        async write(cmd) {
            const started = Date.now();
            const status = await session.write({
                nodeId: id(cmd.node),
                attributeId: AttributeIds.Value,
                value: { value: { dataType: DataType[cmd.type], value: cmd.value } },
            });
            return { status: status.name, ms: Date.now() - started };
        },
        async subscribe(cmd) {
            if (!subscription) {
                subscription = ClientSubscription.create(session, {
                    requestedPublishingInterval: cmd.publishing || 50,
                    requestedLifetimeCount: 1000,
                    requestedMaxKeepAliveCount: 20,
                    maxNotificationsPerPublish: 0,
                    publishingEnabled: true,
                    priority: 1,
                });
                await new Promise((resolve) => subscription.on('started', resolve));
            }
            const parameters = { samplingInterval: cmd.sampling || 50, discardOldest: true, queueSize: 100 };
            if (cmd.deadband !== undefined) {
                parameters.filter = new DataChangeFilter({
                    trigger: DataChangeTrigger.StatusValue,
                    deadbandType: DeadbandType.Absolute,
                    deadbandValue: cmd.deadband,
                });
            }
            const item = ClientMonitoredItem.create(subscription,
                { nodeId: id(cmd.node), attributeId: AttributeIds.Value },
                parameters, TimestampsToReturn.Both);
            item.on('changed', (dv) => out({
                event: 'change',
                node: cmd.node,
                status: dv.statusCode.name,
                value: dv.value ? plain(dv.value.value) : null,
                source: dv.sourceTimestamp ? dv.sourceTimestamp.toISOString() : null,
            }));
            await new Promise((resolve, reject) => {
                item.on('initialized', resolve);
                item.on('err', (e) => reject(new Error(String(e))));
            });
            return { status: 'Good' };
        },
        async close() {
            await session.close();
            await client.disconnect();
            return { status: 'Good' };
        },
    };

    const lines = readline.createInterface({ input: process.stdin });
    out({ id: 0, ready: true, namespace: ns });
    for await (const line of lines) {
        if (!line.trim()) continue;
        const cmd = JSON.parse(line);
        try {
            const answer = await handlers[cmd.op](cmd);
            out(Object.assign({ id: cmd.id }, answer));
            if (cmd.op === 'close') break;
        } catch (e) {
            out({ id: cmd.id, error: String(e && e.message ? e.message : e) });
        }
    }
    process.exit(0);
}

main().catch((e) => {
    out({ id: 0, error: String(e && e.message ? e.message : e) });
    process.exit(1);
});
