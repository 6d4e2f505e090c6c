-- wrk script of the soak: GET of one instance drawn at random among the soak's store
-- (STUDIES studies of PER_STUDY instances each), with the header "token" set either to
-- one of USERS user tokens "soak-user-N" or to one of the resource tokens "soak-share-K"
-- that grant the instance's study (token K grants study (K - 1) % STUDIES), half and
-- half, each request DELAY ms after the last answer of its connection.
--   wrk ... -s soak.lua URL -- STUDIES PER_STUDY USERS TOKENS DELAY
local studies, perStudy, users, tokens, pause = 1, 1, 1, 1, 0

function init(args)
  studies = tonumber(args[1]) or 1
  perStudy = tonumber(args[2]) or 1
  users = tonumber(args[3]) or 1
  tokens = tonumber(args[4]) or 1
  pause = tonumber(args[5]) or 0
  math.randomseed(os.time() + math.floor(os.clock() * 1000000))
end

function delay()
  return pause
end

function request()
  local study = math.random(0, studies - 1)
  local instance = study * perStudy + math.random(0, perStudy - 1)
  local path = string.format("/instances/%08x-00000000-00000000-%08x-%08x", 4, study, instance)
  local token
  if math.random() < 0.5 then
    token = "soak-user-" .. math.random(1, users)
  else
    token = "soak-share-" .. (study + studies * math.random(0, math.floor(tokens / studies) - 1) + 1)
  end
  return wrk.format("GET", path, { ["token"] = token })
end
