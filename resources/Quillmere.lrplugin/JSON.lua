--[[
JSON for the Quillmere plug-in: a strict decoder for transfer documents and
receipts (one value, nothing after it, no control characters inside
strings, bounded nesting) and an encoder that writes object keys sorted and
"/" unescaped, as Quillmere does.
]]

local JSON = {}

-- Marks a decoded or built table as a JSON array, so an empty one is still
-- written as [].
JSON.arrayMeta = {}
-- Stands for JSON null inside decoded tables.
JSON.null = setmetatable({}, { __tostring = function() return 'null' end })

local maximumDepth = 64

local escapes = {
  ['"'] = '"', ['\\'] = '\\', ['/'] = '/', b = '\b', f = '\f', n = '\n', r = '\r', t = '\t',
}

local function utf8(code)
  if code < 0x80 then
    return string.char(code)
  elseif code < 0x800 then
    return string.char(0xC0 + math.floor(code / 0x40), 0x80 + code % 0x40)
  elseif code < 0x10000 then
    return string.char(0xE0 + math.floor(code / 0x1000), 0x80 + math.floor(code / 0x40) % 0x40, 0x80 + code % 0x40)
  end
  return string.char(0xF0 + math.floor(code / 0x40000), 0x80 + math.floor(code / 0x1000) % 0x40,
    0x80 + math.floor(code / 0x40) % 0x40, 0x80 + code % 0x40)
end

local decodeValue

local function fail(position, what)
  error({ json = true, message = what .. ' at byte ' .. position }, 0)
end

local function skipSpace(text, position)
  local _, last = string.find(text, '^[ \n\r\t]*', position)
  return last + 1
end

local function decodeString(text, position)
  -- position is just past the opening quote.
  local parts = {}
  while true do
    local stop = string.find(text, '["\\%c]', position)
    if not stop then fail(position, 'unterminated string') end
    if stop > position then parts[#parts + 1] = string.sub(text, position, stop - 1) end
    local c = string.sub(text, stop, stop)
    if c == '"' then
      return table.concat(parts), stop + 1
    elseif c == '\\' then
      local e = string.sub(text, stop + 1, stop + 1)
      if e == 'u' then
        local hex = string.sub(text, stop + 2, stop + 5)
        if not string.find(hex, '^%x%x%x%x$') then fail(stop, 'bad unicode escape') end
        local code = tonumber(hex, 16)
        position = stop + 6
        if code >= 0xD800 and code <= 0xDBFF then
          local low = string.match(text, '^\\u(%x%x%x%x)', position)
          local lowCode = low and tonumber(low, 16)
          if not lowCode or lowCode < 0xDC00 or lowCode > 0xDFFF then fail(stop, 'lone surrogate') end
          code = 0x10000 + (code - 0xD800) * 0x400 + (lowCode - 0xDC00)
          position = position + 6
        elseif code >= 0xDC00 and code <= 0xDFFF then
          fail(stop, 'lone surrogate')
        end
        parts[#parts + 1] = utf8(code)
      elseif escapes[e] then
        parts[#parts + 1] = escapes[e]
        position = stop + 2
      else
        fail(stop, 'bad escape')
      end
    else
      fail(stop, 'control character in string')
    end
  end
end

local function decodeNumber(text, position)
  local literal = string.match(text, '^-?%d+%.?%d*[eE]?[-+]?%d*', position)
  if not literal
    or not (string.find(literal, '^-?0$') or string.find(literal, '^-?0[%.eE]') or string.find(literal, '^-?[1-9]'))
    or string.find(literal, '%.$') or string.find(literal, '%.[eE]') or string.find(literal, '[eE][-+]?$') then
    fail(position, 'bad number')
  end
  local value = tonumber(literal)
  if not value or value ~= value or value == math.huge or value == -math.huge then fail(position, 'bad number') end
  return value, position + #literal
end

local function decodeArray(text, position, depth)
  local array = setmetatable({}, JSON.arrayMeta)
  position = skipSpace(text, position)
  if string.sub(text, position, position) == ']' then return array, position + 1 end
  while true do
    local value
    value, position = decodeValue(text, position, depth + 1)
    array[#array + 1] = value
    position = skipSpace(text, position)
    local c = string.sub(text, position, position)
    if c == ']' then return array, position + 1 end
    if c ~= ',' then fail(position, 'expected , or ]') end
    position = position + 1
  end
end

local function decodeObject(text, position, depth)
  local object = {}
  position = skipSpace(text, position)
  if string.sub(text, position, position) == '}' then return object, position + 1 end
  while true do
    position = skipSpace(text, position)
    if string.sub(text, position, position) ~= '"' then fail(position, 'expected a key') end
    local key
    key, position = decodeString(text, position + 1)
    position = skipSpace(text, position)
    if string.sub(text, position, position) ~= ':' then fail(position, 'expected :') end
    local value
    value, position = decodeValue(text, position + 1, depth + 1)
    object[key] = value
    position = skipSpace(text, position)
    local c = string.sub(text, position, position)
    if c == '}' then return object, position + 1 end
    if c ~= ',' then fail(position, 'expected , or }') end
    position = position + 1
  end
end

decodeValue = function(text, position, depth)
  if depth > maximumDepth then fail(position, 'nested too deeply') end
  position = skipSpace(text, position)
  local c = string.sub(text, position, position)
  if c == '{' then return decodeObject(text, position + 1, depth) end
  if c == '[' then return decodeArray(text, position + 1, depth) end
  if c == '"' then return decodeString(text, position + 1) end
  if c == '-' or string.find(c, '^%d$') then return decodeNumber(text, position) end
  if string.sub(text, position, position + 3) == 'true' then return true, position + 4 end
  if string.sub(text, position, position + 4) == 'false' then return false, position + 5 end
  if string.sub(text, position, position + 3) == 'null' then return JSON.null, position + 4 end
  fail(position, 'unexpected character')
end

-- The one value of text, or nil and why not.
function JSON.decode(text)
  if type(text) ~= 'string' then return nil, 'not text' end
  local ok, value, position = pcall(decodeValue, text, 1, 0)
  if not ok then
    if type(value) == 'table' and value.json then return nil, value.message end
    error(value, 0)
  end
  position = skipSpace(text, position)
  if position <= #text then return nil, 'unexpected text after the value at byte ' .. position end
  return value
end

function JSON.isArray(value)
  return type(value) == 'table' and getmetatable(value) == JSON.arrayMeta
end

function JSON.array(values)
  return setmetatable(values or {}, JSON.arrayMeta)
end

function JSON.isInteger(value)
  return type(value) == 'number' and value == math.floor(value) and value >= -9007199254740991
    and value <= 9007199254740991
end

local function encodeString(text)
  return '"' .. string.gsub(text, '[%c"\\]', function(c)
    if c == '"' then return '\\"' end
    if c == '\\' then return '\\\\' end
    if c == '\n' then return '\\n' end
    if c == '\t' then return '\\t' end
    if c == '\r' then return '\\r' end
    return string.format('\\u%04x', string.byte(c))
  end) .. '"'
end

local function isSequence(value)
  local count = 0
  for _ in pairs(value) do count = count + 1 end
  return count == #value and (count > 0 or JSON.isArray(value))
end

local encodeValue

encodeValue = function(value, indent, depth)
  if depth > maximumDepth then error('JSON value nested too deeply', 0) end
  local kind = type(value)
  if value == JSON.null then return 'null' end
  if kind == 'boolean' then return value and 'true' or 'false' end
  if kind == 'string' then return encodeString(value) end
  if kind == 'number' then
    if value ~= value or value == math.huge or value == -math.huge then error('JSON cannot hold ' .. value, 0) end
    if JSON.isInteger(value) then return string.format('%.0f', value) end
    return string.format('%.17g', value)
  end
  if kind ~= 'table' then error('JSON cannot hold a ' .. kind, 0) end
  local inner = indent .. '  '
  local parts = {}
  if isSequence(value) then
    if #value == 0 then return '[]' end
    for i = 1, #value do parts[i] = inner .. encodeValue(value[i], inner, depth + 1) end
    return '[\n' .. table.concat(parts, ',\n') .. '\n' .. indent .. ']'
  end
  local keys = {}
  for key in pairs(value) do
    if type(key) ~= 'string' then error('JSON object keys must be text', 0) end
    keys[#keys + 1] = key
  end
  if #keys == 0 then return '{}' end
  table.sort(keys)
  for i, key in ipairs(keys) do
    parts[i] = inner .. encodeString(key) .. ' : ' .. encodeValue(value[key], inner, depth + 1)
  end
  return '{\n' .. table.concat(parts, ',\n') .. '\n' .. indent .. '}'
end

-- Pretty-printed text of value.
function JSON.encode(value)
  return encodeValue(value, '', 0)
end

return JSON
