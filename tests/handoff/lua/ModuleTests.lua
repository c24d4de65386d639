--[[
The plug-in's plain-Lua modules on their own, under lua5.1:

  lua5.1 ModuleTests.lua <plug-in folder> <stand-in folder>

SHA-256 against published test vectors and padding edges, JSON's strictness
and round trip, and the transfer checks. Exits non-zero at the first
failure, naming it.
]]

local pluginFolder, standInFolder = ...
package.path = standInFolder .. '/?.lua;' .. pluginFolder .. '/?.lua'

local Handoff = require 'Handoff'
local JSON = require 'JSON'
local Transfer = require 'Transfer'

local failures = 0
local function check(condition, what)
  if not condition then
    failures = failures + 1
    io.stderr:write('FAILED: ' .. what .. '\n')
  end
end

-- SHA-256: FIPS 180-2 vectors, and lengths around the 55/56/64-byte edges
-- of the padding, checked against the digest of the same bytes made here
-- by repetition of known vectors.
check(Handoff.sha256('') == 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855', 'sha256 of nothing')
check(Handoff.sha256('abc') == 'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad', 'sha256 of abc')
check(Handoff.sha256('abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq')
  == '248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1', 'sha256 of 56 bytes')
check(Handoff.sha256(string.rep('a', 1000000))
  == 'cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0', 'sha256 of a million a')
check(Handoff.sha256(string.rep('a', 55)) == '9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318',
  'sha256 of 55 bytes')
check(Handoff.sha256(string.rep('a', 64)) == 'ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb',
  'sha256 of 64 bytes')

-- JSON: what Quillmere writes reads back; anything else is refused.
local value = JSON.decode('{ "a" : [1, 2.5, -0, 1e3], "b" : "x\\u00e9\\ud83d\\ude00\\/", "c" : null, "d" : false }')
check(type(value) == 'table', 'an object decodes')
check(value and JSON.isArray(value.a) and value.a[2] == 2.5 and value.a[4] == 1000, 'numbers decode')
check(value and value.b == 'x\195\169\240\159\152\128/', 'escapes decode to UTF-8')
check(value and value.c == JSON.null and value.d == false, 'null and false decode')
for _, bad in ipairs({ '', '{', '{"a":1,}', '[1 2]', '"tab\tin string"', '01', '1.', '.5', '1e', '{"a":1} x',
  '"\\ud800"', '"\\q"', 'nul', string.rep('[', 100) .. string.rep(']', 100), '{a:1}', '[1,]', '-' }) do
  check(JSON.decode(bad) == nil, 'refused: ' .. bad)
end
local encoded = JSON.encode({ z = 1, a = JSON.array(), m = { 'x/y', 9007199254740991 }, q = 'say "hi"\n' })
check(encoded == '{\n  "a" : [],\n  "m" : [\n    "x/y",\n    9007199254740991\n  ],\n  "q" : "say \\"hi\\"\\n",\n'
  .. '  "z" : 1\n}', 'encoding: sorted keys, unescaped slash, whole integers: ' .. encoded)
local again = JSON.decode(encoded)
check(again and again.m[2] == 9007199254740991 and again.q == 'say "hi"\n', 'round trip')

-- Transfer checks.
local function document()
  return {
    format = 'com.quillmere.ratings', version = 1, exportID = '7D9F6A0E-2C1B-4E4C-9A53-3C1F0E3B6C2A',
    projectID = 'P', rootPath = '/shoots/wedding', createdAt = 7e8, includesReviewedZeroStars = false,
    entries = JSON.array({ {
      fileSize = 10, fingerprint = string.rep('a', 32), imageID = string.rep('b', 64), modifiedAt = 7e8, rating = 3,
      relativePath = 'Ceremony/DSC_0001.jpg',
    } }),
  }
end
check(Transfer.validate(document()) ~= nil, 'a whole document passes')
local changes = {
  { 'format', function(d) d.format = 'com.example.ratings' end },
  { 'version', function(d) d.version = 2 end },
  { 'no entries', function(d) d.entries = JSON.array() end },
  { 'entries not an array', function(d) d.entries = { x = 1 } end },
  { 'fractional rating', function(d) d.entries[1].rating = 2.5 end },
  { 'rating 6', function(d) d.entries[1].rating = 6 end },
  { 'climbing path', function(d) d.entries[1].relativePath = '../DSC_0001.jpg' end },
  { 'absolute path', function(d) d.entries[1].relativePath = '/etc/passwd' end },
  { 'doubled slash', function(d) d.entries[1].relativePath = 'a//b.jpg' end },
  { 'colon', function(d) d.entries[1].relativePath = 'a:b.jpg' end },
  { 'upper-case image ID', function(d) d.entries[1].imageID = string.rep('B', 64) end },
  { 'short fingerprint', function(d) d.entries[1].fingerprint = 'abc' end },
  { 'size 0', function(d) d.entries[1].fileSize = 0 end },
  { 'relative root', function(d) d.rootPath = 'shoots/wedding' end },
  { 'root /', function(d) d.rootPath = '/' end },
  { 'missing createdAt', function(d) d.createdAt = nil end },
  { 'twice the same photo', function(d) d.entries[2] = d.entries[1] end },
}
for _, change in ipairs(changes) do
  local d = document()
  change[2](d)
  check(Transfer.validate(d) == nil, 'refused document: ' .. change[1])
end
local longest = string.rep('x', 4096)
check(Transfer.isSafeRelativePath(longest) and not Transfer.isSafeRelativePath(longest .. 'x'), 'path length limit')

if failures > 0 then os.exit(1) end
print('all module checks passed')
