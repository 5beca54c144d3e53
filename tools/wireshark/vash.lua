-- Wireshark dissector for vash: the audio stream between vashtx~/vashrx~ (and vashlat~),
-- the discovery texts of vashseek (ADV, SRC, REP) and its negotiation dialogue.
--
-- The stream has no port of its own: its datagrams are recognised by shape (a 24-byte header
-- datagram, then the payload datagram of the same flow), or taken on the ports set in the
-- "vash" protocol preferences (Edit > Preferences > Protocols > VASH, or tshark
-- -o vash.ports:9000), or by Decode As. Discovery is UDP 1901 (group 239.255.255.251) and
-- TCP 8026 for replies; negotiation is TCP 8022.
--
-- Install: copy into ~/.local/lib/wireshark/plugins (cmake -DVASH_INSTALL_WIRESHARK=ON does),
-- or load once with tshark -X lua_script:vash.lua. Both in one run (an installed copy and
-- -X lua_script:), the copy loaded first decodes and the other one says so and stands back:
-- Wireshark takes no second protocol of the same name.

local HEADER_SIZE = 24
local MAX_CHANNELS = 32
local MAX_FRAMESIZE = 32 * 256 * 4 -- 32 channels of float, 256 frames (the latency tester)

---------------------------------------------------------------------------------------------
-- The audio stream
---------------------------------------------------------------------------------------------

local loaded, vash = pcall(Proto, "vash", "vash audio stream")
if not loaded then
    local this = debug.getinfo(1, "S").source:gsub("^@", "")
    local where = "an installed copy"
    for _, dir in ipairs({ Dir.personal_plugins_path(), Dir.global_plugins_path() }) do
        local f = io.open(dir .. "/vash.lua")
        if f then
            f:close()
            where = dir .. "/vash.lua"
            break
        end
    end
    io.stderr:write("vash.lua: the vash dissector is loaded already (" .. where .. "): that copy decodes, "
        .. this .. " is not loaded\n")
    return
end

local format_names = {
    [1] = "float", [10] = "8bit", [11] = "16bit", [30] = "mp3", [31] = "aac",
}
local format_symbols = {
    [1] = "_float_", [10] = "_8bit_", [11] = "_16bit_", [30] = "_mp3_", [31] = "_aac_",
}
local bytes_per_sample = { [1] = 4, [11] = 2 } -- every other code: 1

local hf = {
    datagram = ProtoField.string("vash.datagram", "Datagram"),
    byte_order = ProtoField.uint8("vash.byte_order", "Byte order", base.DEC,
        { [1] = "little-endian" }),
    format = ProtoField.int8("vash.format", "Format", base.DEC, format_names),
    format_symbol = ProtoField.string("vash.format_symbol", "Format symbol"),
    counter = ProtoField.int32("vash.counter", "Counter"),
    channels = ProtoField.int8("vash.channels", "Channels"),
    framesize = ProtoField.int32("vash.framesize", "Framesize (payload bytes)"),
    frames = ProtoField.int32("vash.frames", "Frames per packet"),
    swapped = ProtoField.bool("vash.swapped", "Big-endian fields (byte_order is not 1)"),
    gap = ProtoField.int32("vash.counter_gap", "Packets missing before this one"),
    expected = ProtoField.int32("vash.counter_expected", "Counter expected"),
    late = ProtoField.bool("vash.counter_late", "Counter at or behind one seen before"),
    payload = ProtoField.bytes("vash.payload", "Payload"),
    payload_length = ProtoField.uint32("vash.payload_length", "Payload length"),
    length_ok = ProtoField.bool("vash.payload_length_ok", "Payload length matches framesize"),
    header_in = ProtoField.framenum("vash.header_in", "Header in frame"),
    payload_in = ProtoField.framenum("vash.payload_in", "Payload in frame"),
}
vash.fields = hf

local ef = {
    gap = ProtoExpert.new("vash.counter_gap.expert", "Counter gap: packets lost",
        expert.group.SEQUENCE, expert.severity.WARN),
    late = ProtoExpert.new("vash.counter_late.expert", "Counter repeated or out of order",
        expert.group.SEQUENCE, expert.severity.NOTE),
    length = ProtoExpert.new("vash.payload_length.expert", "Payload length differs from framesize",
        expert.group.MALFORMED, expert.severity.ERROR),
    format = ProtoExpert.new("vash.format.expert", "Format the receiver cannot decode",
        expert.group.UNDECODED, expert.severity.NOTE),
}
vash.experts = { ef.gap, ef.late, ef.length, ef.format }

vash.prefs.ports = Pref.range("Stream ports", "", "UDP ports that carry vash audio streams", 65535)
vash.prefs.heuristic = Pref.bool("Find streams on any port", true,
    "Take a 24-byte datagram of the header's shape as a stream header on any UDP port")

-- What the first pass learnt about each frame, for later passes; and per flow, the state of
-- the stream: the header waiting for its payload and the last counter.
local frames = {}
local flows = {}

local function flow_key(pinfo)
    return tostring(pinfo.src) .. ":" .. pinfo.src_port .. ">" .. tostring(pinfo.dst) .. ":" .. pinfo.dst_port
end

local function read_header(tvb)
    local h = {}
    h.byte_order = tvb(0, 1):uint()
    h.format = tvb(1, 1):int()
    h.channels = tvb(8, 1):int()
    h.swapped = h.byte_order ~= 1
    if h.swapped then
        h.counter = tvb(4, 4):int()
        h.framesize = tvb(12, 4):int()
    else
        h.counter = tvb(4, 4):le_int()
        h.framesize = tvb(12, 4):le_int()
    end
    return h
end

-- A datagram in the shape of a header as the senders write it.
local function looks_like_header(tvb)
    if tvb:len() ~= HEADER_SIZE then return false end
    local h = read_header(tvb)
    if h.channels < 0 or h.channels > MAX_CHANNELS then return false end
    if h.framesize < 0 or h.framesize > MAX_FRAMESIZE then return false end
    for _, off in ipairs({ 2, 3, 9, 10, 11 }) do
        if tvb(off, 1):uint() ~= 0 then return false end
    end
    for off = 16, 23 do
        if tvb(off, 1):uint() ~= 0 then return false end
    end
    local bps = bytes_per_sample[h.format] or 1
    return h.channels == 0 or h.framesize % (h.channels * bps) == 0
end

-- First pass: classify the datagram within its flow.
local function learn(tvb, pinfo)
    local key = flow_key(pinfo)
    local st = flows[key]
    if not st then
        st = {}
        flows[key] = st
    end
    local info = {}
    if st.pending and (tvb:len() == st.pending.framesize or not looks_like_header(tvb)) then
        -- The payload of the header before it.
        local p = st.pending
        info.kind = "payload"
        info.header_in = p.frame
        info.counter = p.counter
        info.framesize = p.framesize
        frames[p.frame].payload_in = pinfo.number
        st.pending = nil
    elseif tvb:len() == HEADER_SIZE then
        local h = read_header(tvb)
        info.kind = "header"
        info.h = h
        if st.last then
            -- Counters wrap in two's complement.
            local d = (h.counter - st.last) % 4294967296
            if d >= 2147483648 then d = d - 4294967296 end
            if d > 1 then
                info.gap = d - 1
                info.expected = (st.last + 1 + 2147483648) % 4294967296 - 2147483648
            elseif d <= 0 then
                info.late = true
            end
            if d > 0 then st.last = h.counter end
        else
            st.last = h.counter
        end
        -- A header with nothing to follow (framesize 0) waits for no payload.
        if h.framesize > 0 then
            st.pending = { frame = pinfo.number, counter = h.counter, framesize = h.framesize }
        else
            st.pending = nil
        end
    else
        info.kind = "unknown"
    end
    frames[pinfo.number] = info
    return info
end

local function dissect_stream(tvb, pinfo, tree)
    local info = frames[pinfo.number]
    if not info or not pinfo.visited then info = learn(tvb, pinfo) end
    pinfo.cols.protocol = "VASH"
    local t = tree:add(vash, tvb())
    t:add(hf.datagram, info.kind):set_generated()
    if info.kind == "header" then
        local h = info.h
        t:add(hf.byte_order, tvb(0, 1))
        local fi = t:add(hf.format, tvb(1, 1))
        t:add(hf.format_symbol, format_symbols[h.format] or "_unknown_"):set_generated()
        if h.format ~= 1 and h.format ~= 10 and h.format ~= 11 then
            fi:add_proto_expert_info(ef.format)
        end
        local ci
        if h.swapped then
            t:add(hf.swapped, true):set_generated()
            ci = t:add(hf.counter, tvb(4, 4))
            t:add(hf.channels, tvb(8, 1))
            t:add(hf.framesize, tvb(12, 4))
        else
            ci = t:add_le(hf.counter, tvb(4, 4))
            t:add(hf.channels, tvb(8, 1))
            t:add_le(hf.framesize, tvb(12, 4))
        end
        local bps = bytes_per_sample[h.format] or 1
        if h.channels > 0 and h.framesize % (h.channels * bps) == 0 then
            t:add(hf.frames, h.framesize / (h.channels * bps)):set_generated()
        end
        if info.gap then
            t:add(hf.expected, info.expected):set_generated()
            local gi = t:add(hf.gap, info.gap)
            gi:set_generated()
            gi:add_proto_expert_info(ef.gap, info.gap .. " packet(s) missing before counter " .. h.counter)
        end
        if info.late then
            ci:add_proto_expert_info(ef.late)
            t:add(hf.late, true):set_generated()
        end
        if info.payload_in then t:add(hf.payload_in, info.payload_in):set_generated() end
        pinfo.cols.info = string.format("Header counter=%d channels=%d format=%s framesize=%d%s",
            h.counter, h.channels, format_names[h.format] or tostring(h.format), h.framesize,
            info.gap and string.format(" [%d missing]", info.gap) or "")
    elseif info.kind == "payload" then
        local len = tvb:len()
        t:add(hf.header_in, info.header_in):set_generated()
        t:add(hf.counter, info.counter):set_generated()
        t:add(hf.payload_length, len):set_generated()
        local ok = len == info.framesize
        local li = t:add(hf.length_ok, ok)
        li:set_generated()
        if not ok then
            li:add_proto_expert_info(ef.length, string.format("Payload of %d bytes; the header said %d",
                len, info.framesize))
        end
        if len > 0 then t:add(hf.payload, tvb()) end
        pinfo.cols.info = string.format("Payload counter=%d %d bytes%s", info.counter, len,
            ok and "" or string.format(" (framesize %d)", info.framesize))
    else
        pinfo.cols.info = string.format("Datagram of %d bytes outside a stream", tvb:len())
    end
    return tvb:len()
end

function vash.dissector(tvb, pinfo, tree)
    return dissect_stream(tvb, pinfo, tree)
end

local function heuristic(tvb, pinfo, tree)
    if not vash.prefs.heuristic then return false end
    local known = frames[pinfo.number]
    local st = flows[flow_key(pinfo)]
    if not (known or looks_like_header(tvb) or (st and st.pending)) then return false end
    dissect_stream(tvb, pinfo, tree)
    return true
end
vash:register_heuristic("udp", heuristic)

local current_ports = ""
function vash.prefs_changed()
    local udp = DissectorTable.get("udp.port")
    if current_ports ~= "" then udp:remove(current_ports, vash) end
    current_ports = tostring(vash.prefs.ports)
    if current_ports ~= "" then udp:add(current_ports, vash) end
end

function vash.init()
    frames = {}
    flows = {}
end

DissectorTable.get("udp.port"):add_for_decode_as(vash)

---------------------------------------------------------------------------------------------
-- Discovery: ADV and SRC on UDP 1901, REP on TCP 8026
---------------------------------------------------------------------------------------------

local seek = Proto("vashseek", "vash discovery")
local sf = {
    kind = ProtoField.string("vashseek.kind", "Kind"),
    app = ProtoField.string("vashseek.app", "Application"),
    name = ProtoField.string("vashseek.name", "Instance name"),
    tags = ProtoField.string("vashseek.tags", "Tags (or search text)"),
    rate = ProtoField.string("vashseek.rate", "Sample rate"),
    blocksize = ProtoField.string("vashseek.blocksize", "Block size"),
    text_length = ProtoField.uint32("vashseek.text_length", "Text length"),
    size_ok = ProtoField.bool("vashseek.size_ok", "Datagram of 256 bytes"),
}
seek.fields = sf
local sef = {
    malformed = ProtoExpert.new("vashseek.malformed", "Discovery text without its four labels",
        expert.group.MALFORMED, expert.severity.WARN),
    size = ProtoExpert.new("vashseek.size", "Discovery datagram not of 256 bytes",
        expert.group.PROTOCOL, expert.severity.NOTE),
}
seek.experts = { sef.malformed, sef.size }

-- The value after a label, up to the CR that ends its line.
local function field_after(text, label)
    local s, e = text:find(label, 1, true)
    if not s then return nil, nil end
    local stop = text:find("\r", e + 1, true) or (#text + 1)
    return text:sub(e + 1, stop - 1), e
end

function seek.dissector(tvb, pinfo, tree)
    local len = tvb:len()
    if len == 0 then return 0 end
    local raw = tvb:raw()
    local nul = raw:find("\0", 1, true)
    local text = nul and raw:sub(1, nul - 1) or raw
    if text:sub(1, 5) ~= "Qarn-" then return 0 end
    pinfo.cols.protocol = "VASHSEEK"
    local t = tree:add(seek, tvb())
    local kind = text:sub(6, (text:find("\r", 6, true) or (#text + 1)) - 1)
    t:add(sf.kind, tvb(5, #kind), kind)
    local values = {}
    for _, l in ipairs({ { "APP:", sf.app }, { "NID:", sf.name }, { "TAG:", sf.tags } }) do
        local v, at = field_after(text, l[1])
        if v then
            t:add(l[2], tvb(at, #v), v)
            values[l[1]] = v
        end
    end
    local smp, at = field_after(text, "SMP:")
    if smp then
        local bar = smp:find("|", 1, true)
        local rate = bar and smp:sub(1, bar - 1) or smp
        local block = bar and smp:sub(bar + 1) or ""
        t:add(sf.rate, tvb(at, #rate), rate)
        if bar then t:add(sf.blocksize, tvb(at + bar, #block), block) end
        values.rate, values.block = rate, block
    end
    t:add(sf.text_length, #text):set_generated()
    if not (values["APP:"] and values["NID:"] and values["TAG:"] and smp) then
        t:add_proto_expert_info(sef.malformed)
    end
    if pinfo.dst_port == 1901 then -- ADV and SRC are multicast datagrams; REP is TCP
        local ok = len == 256
        local si = t:add(sf.size_ok, ok)
        si:set_generated()
        if not ok then si:add_proto_expert_info(sef.size) end
    end
    if kind == "SRC" then
        pinfo.cols.info = string.format("Qarn-SRC search=%s", values["TAG:"] or "?")
    else
        pinfo.cols.info = string.format("Qarn-%s name=%s tags=%s rate=%s block=%s", kind,
            values["NID:"] or "?", values["TAG:"] or "?", values.rate or "?", values.block or "?")
    end
    return len
end

DissectorTable.get("udp.port"):add(1901, seek)
DissectorTable.get("tcp.port"):add(8026, seek)

---------------------------------------------------------------------------------------------
-- Negotiation on TCP 8022: lines ending LF CR
---------------------------------------------------------------------------------------------

local neg = Proto("vashneg", "vash negotiation")
local nf = {
    line = ProtoField.string("vashneg.line", "Line"),
    kind = ProtoField.string("vashneg.kind", "Kind"),
    from = ProtoField.string("vashneg.from", "From"),
    rate = ProtoField.uint32("vashneg.rate", "Sample rate"),
    port = ProtoField.uint32("vashneg.port", "Port proposal (client receives on it)"),
    server_port = ProtoField.uint32("vashneg.server_port", "Server receives on"),
}
neg.fields = nf

local keywords = {
    NEGOSTART = "start", NEGOACK = "acknowledge", NEGOOK = "accepted", NEGOFAIL = "refused",
    FC_CH = "heartbeat", FC_ACK = "heartbeat answer",
}
local neg_frames = {}
local neg_flows = {}

function neg.init()
    neg_frames = {}
    neg_flows = {}
end

function neg.dissector(tvb, pinfo, tree)
    local len = tvb:len()
    if len == 0 then return 0 end
    pinfo.cols.protocol = "VASHNEG"
    local from_client = pinfo.dst_port == 8022
    local conv = from_client and (tostring(pinfo.src) .. ":" .. pinfo.src_port)
        or (tostring(pinfo.dst) .. ":" .. pinfo.dst_port)
    local learnt = neg_frames[pinfo.number]
    if not learnt then
        learnt = {}
        neg_frames[pinfo.number] = learnt
        local st = neg_flows[conv] or { numbers = 0 }
        neg_flows[conv] = st
        local raw = tvb:raw()
        local pos = 1
        while pos <= #raw do
            local lf = raw:find("\n", pos, true)
            local stop = lf or (#raw + 1)
            local text = raw:sub(pos, stop - 1):gsub("\r", "")
            if text ~= "" then
                local kind = keywords[text]
                local value
                if not kind and text:match("^%d+") then
                    value = tonumber(text:match("^%d+"))
                    if from_client then
                        st.numbers = st.numbers + 1
                        kind = st.numbers == 1 and "sample rate" or "port proposal"
                    else
                        kind = "number"
                    end
                end
                table.insert(learnt, { off = pos - 1, len = stop - pos, text = text,
                    kind = kind or "unknown", value = value, partial = lf == nil })
            end
            pos = stop + 1
        end
    end
    local t = tree:add(neg, tvb())
    t:add(nf.from, from_client and "client" or "server"):set_generated()
    local shown = {}
    for _, l in ipairs(learnt) do
        local off = math.min(l.off, len - 1)
        local span = math.max(0, math.min(l.len, len - off))
        local li = t:add(nf.line, tvb(off, span), l.text)
        li:add(nf.kind, l.kind):set_generated()
        if l.kind == "sample rate" then li:add(nf.rate, l.value):set_generated() end
        if l.kind == "port proposal" then
            li:add(nf.port, l.value):set_generated()
            li:add(nf.server_port, l.value + 1):set_generated()
        end
        table.insert(shown, l.text .. (l.partial and "..." or ""))
    end
    pinfo.cols.info = (from_client and "client: " or "server: ") .. table.concat(shown, " ")
    return len
end

DissectorTable.get("tcp.port"):add(8022, neg)
