--[[
The local channel Quillmere hands ratings through: where the channels are,
how a channel is named (SHA-256 of the project identifier, a line feed and
the shoot's folder), the digest that ties a receipt to the transfer it
answers, and the receipts themselves. Lightroom's Lua has no bit operations,
so SHA-256 is done on 32-bit words held in numbers, with byte tables for
the logical operations.
]]

local HandoffIO = require 'HandoffIO'
local JSON = require 'JSON'

local Handoff = {}

Handoff.transferFileName = 'transfer.json'
Handoff.transferByteLimit = 16777216
Handoff.receiptFormat = 'com.quillmere.ratings.receipt'
Handoff.receiptByteLimit = 8192

local floor = math.floor
local byte = string.byte

local XOR, AND = {}, {}
for a = 0, 255 do
  for b = 0, 255 do
    local x, y, bit, xor, both = a, b, 1, 0, 0
    while x > 0 or y > 0 do
      local p, q = x % 2, y % 2
      if p ~= q then xor = xor + bit end
      if p == 1 and q == 1 then both = both + bit end
      x, y, bit = (x - p) / 2, (y - q) / 2, bit * 2
    end
    XOR[a * 256 + b] = xor
    AND[a * 256 + b] = both
  end
end

local function bitwise(t, x, y)
  local x1, y1 = x % 256, y % 256
  x, y = (x - x1) / 256, (y - y1) / 256
  local x2, y2 = x % 256, y % 256
  x, y = (x - x2) / 256, (y - y2) / 256
  local x3, y3 = x % 256, y % 256
  x, y = (x - x3) / 256, (y - y3) / 256
  return t[x1 * 256 + y1] + t[x2 * 256 + y2] * 256 + t[x3 * 256 + y3] * 65536 + t[x * 256 + y] * 16777216
end

local function bxor(x, y) return bitwise(XOR, x, y) end
local function band(x, y) return bitwise(AND, x, y) end

local function rotr(x, n)
  local low = x % 2 ^ n
  return (x - low) / 2 ^ n + low * 2 ^ (32 - n)
end

local function shr(x, n)
  return floor(x / 2 ^ n)
end

local K = {
  0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
  0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
  0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
  0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
  0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
  0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
  0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
  0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
}

local function compress(H, message, offset, w)
  for i = 1, 16 do
    local b1, b2, b3, b4 = byte(message, offset + i * 4 - 3, offset + i * 4)
    w[i] = ((b1 * 256 + b2) * 256 + b3) * 256 + b4
  end
  for i = 17, 64 do
    local v, u = w[i - 15], w[i - 2]
    local s0 = bxor(bxor(rotr(v, 7), rotr(v, 18)), shr(v, 3))
    local s1 = bxor(bxor(rotr(u, 17), rotr(u, 19)), shr(u, 10))
    w[i] = (w[i - 16] + s0 + w[i - 7] + s1) % 4294967296
  end
  local a, b, c, d, e, f, g, h = H[1], H[2], H[3], H[4], H[5], H[6], H[7], H[8]
  for i = 1, 64 do
    local S1 = bxor(bxor(rotr(e, 6), rotr(e, 11)), rotr(e, 25))
    local ch = bxor(g, band(e, bxor(f, g)))
    local t1 = h + S1 + ch + K[i] + w[i]
    local S0 = bxor(bxor(rotr(a, 2), rotr(a, 13)), rotr(a, 22))
    local ab = band(a, b)
    local maj = bxor(ab, band(c, bxor(a, b)))
    h, g, f, e = g, f, e, (d + t1) % 4294967296
    d, c, b, a = c, b, a, (t1 + S0 + maj) % 4294967296
  end
  H[1], H[2], H[3], H[4] = (H[1] + a) % 4294967296, (H[2] + b) % 4294967296, (H[3] + c) % 4294967296,
    (H[4] + d) % 4294967296
  H[5], H[6], H[7], H[8] = (H[5] + e) % 4294967296, (H[6] + f) % 4294967296, (H[7] + g) % 4294967296,
    (H[8] + h) % 4294967296
end

-- Lower-case hex SHA-256 of the bytes of text.
function Handoff.sha256(text)
  local H = { 0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19 }
  local length = #text
  local whole = length - length % 64
  local w = {}
  for offset = 0, whole - 64, 64 do compress(H, text, offset, w) end
  local bits = length * 8
  local lengthBytes = {}
  for i = 8, 1, -1 do
    local b = bits % 256
    lengthBytes[i] = string.char(b)
    bits = (bits - b) / 256
  end
  local tail = string.sub(text, whole + 1) .. '\128'
  tail = tail .. string.rep('\0', (56 - #tail) % 64) .. table.concat(lengthBytes)
  for offset = 0, #tail - 64, 64 do compress(H, tail, offset, w) end
  return string.format(string.rep('%08x', 8), H[1], H[2], H[3], H[4], H[5], H[6], H[7], H[8])
end

-- Where the channels of every shoot lie.
function Handoff.channelsFolder(applicationSupport)
  return HandoffIO.join(applicationSupport, 'Quillmere', 'Lightroom Handoff', 'v1')
end

function Handoff.channelID(projectID, rootPath)
  return Handoff.sha256(projectID .. '\n' .. rootPath)
end

function Handoff.isChannelName(name)
  return #name == 64 and string.find(name, '^[0-9a-f]+$') ~= nil
end

-- Every control (Cc) and format (Cf) character of Unicode: the application
-- refuses a receipt whose catalogue name holds any of them. Ranges of code
-- points, first and last.
local hiddenCharacters = {
  { 0x0000, 0x001F }, { 0x007F, 0x009F }, { 0x00AD, 0x00AD }, { 0x0600, 0x0605 }, { 0x061C, 0x061C },
  { 0x06DD, 0x06DD }, { 0x070F, 0x070F }, { 0x0890, 0x0891 }, { 0x08E2, 0x08E2 }, { 0x180E, 0x180E },
  { 0x200B, 0x200F }, { 0x202A, 0x202E }, { 0x2060, 0x2064 }, { 0x2066, 0x206F }, { 0xFEFF, 0xFEFF },
  { 0xFFF9, 0xFFFB }, { 0x110BD, 0x110BD }, { 0x110CD, 0x110CD }, { 0x13430, 0x1343F }, { 0x1BCA0, 0x1BCA3 },
  { 0x1D173, 0x1D17A }, { 0xE0001, 0xE0001 }, { 0xE0020, 0xE007F },
}

local function isHidden(codePoint)
  for _, range in ipairs(hiddenCharacters) do
    if codePoint >= range[1] and codePoint <= range[2] then return true end
  end
  return false
end

-- The text with every hidden character taken out, and every byte that is
-- not part of a well-formed UTF-8 character too.
local function withoutHiddenCharacters(text)
  local kept = {}
  local i, n = 1, #text
  while i <= n do
    local lead = byte(text, i)
    local length, codePoint, least
    if lead < 0x80 then length, codePoint, least = 1, lead, 0
    elseif lead >= 0xC2 and lead <= 0xDF then length, codePoint, least = 2, lead - 0xC0, 0x80
    elseif lead >= 0xE0 and lead <= 0xEF then length, codePoint, least = 3, lead - 0xE0, 0x800
    elseif lead >= 0xF0 and lead <= 0xF4 then length, codePoint, least = 4, lead - 0xF0, 0x10000
    end
    local whole = length ~= nil and i + length - 1 <= n
    if whole then
      for k = i + 1, i + length - 1 do
        local continuation = byte(text, k)
        if continuation < 0x80 or continuation > 0xBF then whole = false break end
        codePoint = codePoint * 64 + (continuation - 0x80)
      end
    end
    if whole and (codePoint < least or codePoint > 0x10FFFF or (codePoint >= 0xD800 and codePoint <= 0xDFFF)) then
      whole = false
    end
    if not whole then
      i = i + 1
    else
      if not isHidden(codePoint) then kept[#kept + 1] = string.sub(text, i, i + length - 1) end
      i = i + length
    end
  end
  return table.concat(kept)
end

-- The Lightroom catalogue, as receipts name it: an identifier from its
-- path, and its name without controls or invisible format characters, at
-- most 256 bytes.
function Handoff.catalogueIdentity(catalogue)
  local name = withoutHiddenCharacters(catalogue.name or '')
  if #name > 256 then
    local cut = 256
    -- Never end inside a character.
    while cut > 0 and byte(name, cut + 1) and byte(name, cut + 1) >= 0x80 and byte(name, cut + 1) < 0xC0 do
      cut = cut - 1
    end
    name = string.sub(name, 1, cut)
  end
  if name == '' then name = 'Lightroom Catalogue' end
  return Handoff.sha256(catalogue.path or ''), name
end

local function receiptsFolder(channel)
  return HandoffIO.join(channel.directory, 'receipts')
end

-- The highest sequence among this catalogue's receipts in the channel.
local function lastSequence(folder, catalogueID)
  local last = 0
  for _, name in ipairs(HandoffIO.list(folder) or {}) do
    if string.find(name, '%.json$') and not string.find(name, '^%.') then
      local bytes = HandoffIO.readFile(HandoffIO.join(folder, name), Handoff.receiptByteLimit)
      local receipt = bytes and JSON.decode(bytes)
      if type(receipt) == 'table' and receipt.catalogueID == catalogueID and JSON.isInteger(receipt.sequence)
        and receipt.sequence > last then
        last = receipt.sequence
      end
    end
  end
  return last
end

-- Writes the receipt of one completed import or undo into the channel it
-- answers; counts holds applied, skipped, alreadyMatching and total.
function Handoff.writeReceipt(channel, catalogue, operation, counts, completedAt)
  local catalogueID, catalogueName = Handoff.catalogueIdentity(catalogue)
  local folder = receiptsFolder(channel)
  HandoffIO.makeFolder(folder)
  local sequence = lastSequence(folder, catalogueID) + 1
  local receipt = {
    format = Handoff.receiptFormat,
    version = 1,
    channelID = channel.channelID,
    exportID = channel.exportID,
    transferDigest = channel.digest,
    sequence = sequence,
    catalogueID = catalogueID,
    catalogueName = catalogueName,
    completedAt = completedAt,
    operation = operation,
    applied = counts.applied,
    skipped = counts.skipped,
    alreadyMatching = counts.alreadyMatching,
    total = counts.total,
  }
  -- Another Lightroom may have written the same number meanwhile.
  for _ = 1, 100 do
    local name = string.sub(catalogueID, 1, 16) .. '-' .. string.format('%.0f', receipt.sequence) .. '.json'
    local written, why = HandoffIO.writeNewFile(folder, name, JSON.encode(receipt) .. '\n')
    if written then return HandoffIO.join(folder, name) end
    if why ~= 'exists' then return nil, why end
    receipt.sequence = receipt.sequence + 1
  end
  return nil, 'no free receipt name'
end

return Handoff
